import { describe, expect, it, vi } from "vitest";
import { en } from "./en";
import { zh } from "./zh";
import { initialLocale, interpolate, keysOf, storeLocale, translate, type Dict } from "./translate";

const GROUPS = ["common", "nav", "dashboard", "chat", "agent", "subscription", "stripe", "extensions", "claudeCode",
  "configModal", "codexConfigModal", "config", "about", "updateBanner", "settings", "startupProblem"];

describe("dictionaries", () => {
  it("have the same keys in both languages, grouped by area", () => {
    expect(keysOf(en as unknown as Dict)).toEqual(keysOf(zh as unknown as Dict));
    expect(Object.keys(zh).sort()).toEqual([...GROUPS].sort());
  });

  it("carry the quoted navigation and Settings texts", () => {
    const cases: Array<[string, string, string]> = [
      ["nav.dashboard", "状态", "Dashboard"],
      ["nav.chat", "对话", "Chat"],
      ["nav.subscription", "订阅", "Subscription"],
      ["nav.extensions", "扩展", "Extensions"],
      ["nav.claudeCode", "CLI", "CLI"],
      ["nav.settings", "配置", "Settings"],
      ["nav.about", "关于", "About"],
      ["nav.language", "语言", "Language"],
      ["config.title", "配置", "Configuration"],
      ["config.subtitle", "管理服务配置", "Manage service configuration"],
      ["config.modelSync", "同步受管模型列表", "Sync Managed Model Lists"],
      ["config.save", "保存配置", "Save Configuration"],
    ];
    for (const [key, z, e] of cases) {
      expect(translate("zh", key)).toBe(z);
      expect(translate("en", key)).toBe(e);
    }
  });
});

describe("translate", () => {
  it("falls back to zh for a language without a dictionary", () => {
    expect(translate("fr", "nav.about")).toBe("关于");
    expect(translate("", "nav.about")).toBe("关于");
  });

  it("warns about a key that does not resolve to a text and shows the key", () => {
    const warn = vi.fn();
    for (const key of ["nav.nothing", "nav", "nav.about.deeper", "constructor", "nav.toString"]) {
      expect(translate("en", key, undefined, undefined, warn)).toBe(key);
    }
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      "Missing translation: nav.nothing",
      "Missing translation: nav",
      "Missing translation: nav.about.deeper",
      "Missing translation: constructor",
      "Missing translation: nav.toString",
    ]);
  });

  it("replaces placeholders that have values and keeps the others", () => {
    expect(translate("en", "about.updateLine", { latest: "2.0", current: "1.0" })).toBe(
      "Version 2.0 is available (current: 1.0)",
    );
    expect(interpolate("{a} and {b} and {a}", { a: 1 })).toBe("1 and {b} and 1");
    expect(interpolate("{count} items", { count: 0 })).toBe("0 items");
    expect(interpolate("{x}", { x: null })).toBe("{x}");
    expect(interpolate("{x}")).toBe("{x}");
  });
});

describe("language at start", () => {
  const storage = (value: string | null, fail = false) => ({
    getItem: () => {
      if (fail) throw new Error("denied");
      return value;
    },
    setItem: () => {
      if (fail) throw new Error("denied");
    },
  });

  it.each([
    [null, "zh-CN", "zh"],
    [null, "zh", "zh"],
    [null, "en-US", "en"],
    [null, "de", "en"],
    [null, undefined, "en"],
    ["en", "zh-CN", "en"],
    ["zh", "en-US", "zh"],
    ["fr", "en-US", "fr"],
    ["", "zh-TW", "zh"],
  ])("stored %s, browser %s gives %s", (stored, browser, want) => {
    expect(initialLocale(storage(stored), browser)).toBe(want);
  });

  it("ignores unusable storage", () => {
    expect(initialLocale(storage("en", true), "zh-CN")).toBe("zh");
    expect(initialLocale(null, "en")).toBe("en");
    expect(() => storeLocale(storage(null, true), "en")).not.toThrow();
    const seen: string[] = [];
    storeLocale({ getItem: () => null, setItem: (k, v) => seen.push(`${k}=${v}`) }, "en");
    expect(seen).toEqual(["tovik-locale=en"]);
  });
});
