import { afterEach, describe, expect, it } from "vitest";
import { call, on, registerTransport, resetBridgeForTest, type Listener } from "./bridge";

const g = globalThis as unknown as { window?: Record<string, unknown> };

afterEach(() => {
  resetBridgeForTest();
  delete g.window;
});

describe("bridge", () => {
  it("rejects every call without a transport", async () => {
    await expect(call("GetAppVersion")).rejects.toThrow("bridge not available");
  });

  it("prefers the native bridge and turns text rejections into Errors", async () => {
    const seen: Array<[string, unknown[]]> = [];
    g.window = {
      __veltrix: {
        call: (m: string, a: unknown[]) => {
          seen.push([m, a]);
          return m === "DeleteAgent" ? Promise.reject("boom") : Promise.resolve({ version: "1" });
        },
        on: () => {},
        off: () => {},
      },
    };
    registerTransport(() => ({ call: () => Promise.resolve("harness"), on: () => {}, off: () => {} }));
    await expect(call("GetAppVersion")).resolves.toEqual({ version: "1" });
    await expect(call("DeleteAgent", 1, "x")).rejects.toThrow(/^boom$/);
    expect(seen).toEqual([["GetAppVersion", []], ["DeleteAgent", [1, "x"]]]);
  });

  it("falls back to a registered transport and unsubscribes events", async () => {
    const listeners = new Set<Listener>();
    registerTransport(() => null);
    registerTransport(() => ({
      call: (m) => Promise.resolve(m),
      on: (_e, fn) => listeners.add(fn),
      off: (_e, fn) => listeners.delete(fn),
    }));
    await expect(call("GetStatus")).resolves.toBe("GetStatus");
    const stop = on("update-progress", () => {});
    expect(listeners.size).toBe(1);
    stop();
    expect(listeners.size).toBe(0);
  });
});
