import { afterEach, describe, expect, it } from "vitest";
import { httpTransport, httpTransportFromPage } from "./bridge";

const g = globalThis as unknown as Record<string, unknown>;

afterEach(() => {
  delete g.document;
  delete g.location;
});

function fakePage(protocol: string, hostname: string, token: string | null) {
  let removed = false;
  g.location = { protocol, hostname };
  g.document = {
    querySelector: (sel: string) =>
      token !== null && sel === 'meta[name="veltrix-test-bridge"]' && !removed
        ? { getAttribute: () => token, remove: () => (removed = true) }
        : null,
  };
  return () => removed;
}

describe("the harness transport", () => {
  it("is chosen only on http://127.0.0.1 with the harness's meta tag", () => {
    for (const [protocol, host, token] of [
      ["veltrix:", "app", "t"],
      ["http:", "localhost", "t"],
      ["https:", "127.0.0.1", "t"],
      ["http:", "127.0.0.1", null],
      ["http:", "127.0.0.1", ""],
    ] as Array<[string, string, string | null]>) {
      fakePage(protocol, host, token);
      expect(httpTransportFromPage()).toBeNull();
    }
    expect(httpTransportFromPage()).toBeNull(); // no document at all
  });

  it("posts calls with the token and rejects with the error text", async () => {
    const sent: Array<{ url: string; init?: RequestInit }> = [];
    const never = new Promise<Response>(() => {});
    const doFetch = (async (url: string, init?: RequestInit) => {
      if (url.startsWith("/__bridge/events")) return never;
      sent.push({ url, init });
      const body = JSON.parse(String(init?.body));
      const reply = body.method === "Bad" ? { ok: false, error: "it failed" } : { ok: true, result: { echo: body.args } };
      return new Response(JSON.stringify(reply), { status: 200 });
    }) as unknown as typeof fetch;
    const t = httpTransport("tok", doFetch);
    await expect(t.call("Echo", [1, "x"])).resolves.toEqual({ echo: [1, "x"] });
    await expect(t.call("Bad", [])).rejects.toThrow(/^it failed$/);
    expect(sent[0].url).toBe("/__bridge/call");
    expect((sent[0].init?.headers as Record<string, string>)["X-Veltrix-Token"]).toBe("tok");
    expect(JSON.parse(String(sent[0].init?.body))).toEqual({ method: "Echo", args: [1, "x"] });
  });

  it("delivers polled events to their listeners only, from the position at start", async () => {
    const polls: string[] = [];
    const replies = [
      { next: 3, events: [{ name: "old", payload: 0 }] },
      { next: 5, events: [{ name: "a", payload: { n: 1 } }, { name: "b", payload: 2 }] },
    ];
    let release: () => void = () => {};
    const done = new Promise<void>((r) => (release = r));
    const doFetch = (async (url: string) => {
      polls.push(url);
      const reply = replies.shift();
      if (!reply) {
        release();
        return new Promise<Response>(() => {});
      }
      return new Response(JSON.stringify(reply), { status: 200 });
    }) as unknown as typeof fetch;
    const got: unknown[] = [];
    const t = httpTransport("tok", doFetch);
    const fn = (p: unknown) => got.push(p);
    t.on("a", fn);
    t.on("old", fn);
    await done;
    expect(polls).toEqual(["/__bridge/events?since=-1", "/__bridge/events?since=3", "/__bridge/events?since=5"]);
    expect(got).toEqual([{ n: 1 }]);
    t.off("a", fn);
  });
});
