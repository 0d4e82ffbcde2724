import { describe, expect, it } from "vitest";
import { TOAST_DURATIONS, errorText } from "../toast";
import { applyInstallProgress } from "./Dashboard";
import { clampPercent, formatBytes, phaseName, speedSuffix } from "./progress";
import { translate } from "../i18n/translate";

const t = (key: string) => translate("en", key);

describe("toasts", () => {
  it("stay for the time of their kind", () => {
    expect(TOAST_DURATIONS).toEqual({ success: 3000, error: 4000, warning: 3500, info: 3000 });
  });

  it("show failures without a leading Error:", () => {
    expect(errorText(new Error("Error: boom"))).toBe("boom");
    expect(errorText(new Error("plain"))).toBe("plain");
    expect(errorText("Error:x")).toBe("x");
    expect(errorText(undefined)).toBe("");
  });
});

describe("update progress", () => {
  it.each([
    ["download", "Downloading"],
    ["precheck", "Checking"],
    ["backup", "Backing up"],
    ["install", "Installing"],
    ["verify", "Verifying"],
    ["complete", "Complete"],
    ["rollback", "rollback"],
    ["constructor", "constructor"],
  ])("phase %s reads %s", (phase, want) => {
    expect(phaseName(phase, t)).toBe(want);
  });

  it("shows the speed with one decimal only above 0", () => {
    expect(speedSuffix(2.46)).toBe(" · 2.5 MB/s");
    expect(speedSuffix(10)).toBe(" · 10.0 MB/s");
    expect(speedSuffix(0)).toBe("");
    expect(speedSuffix(-1)).toBe("");
    expect(speedSuffix("x")).toBe("");
    expect(speedSuffix(undefined)).toBe("");
  });

  it("keeps percentages within 0 to 100", () => {
    expect([clampPercent(-5), clampPercent(42.5), clampPercent(120), clampPercent("x")]).toEqual([0, 42.5, 100, 0]);
  });
});

describe("install progress", () => {
  it("moves only the named runtime and ignores others", () => {
    let table = applyInstallProgress({}, { runtime: "codex", percentage: 10, totalBytes: 100, downloadedBytes: 10 });
    table = applyInstallProgress(table, { runtime: "claude", percentage: 55, message: "m" });
    table = applyInstallProgress(table, { runtime: "other", percentage: 99 });
    table = applyInstallProgress(table, null);
    expect(Object.keys(table).sort()).toEqual(["claude", "codex"]);
    expect(table.codex.percentage).toBe(10);
    expect(table.claude).toMatchObject({ percentage: 55, message: "m", totalBytes: 0 });
  });

  it("formats bytes", () => {
    expect([formatBytes(0), formatBytes(512), formatBytes(4194304), formatBytes(1536)]).toEqual(["0 B", "512 B", "4.0 MB", "1.5 KB"]);
  });
});
