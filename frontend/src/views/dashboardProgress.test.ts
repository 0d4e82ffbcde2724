import { describe, expect, it } from "vitest";
import { applyInstallProgress, startedProgress, type InstallProgress } from "./DashboardShared";

describe("install progress phases", () => {
  it("moves a running install and freezes a finished one", () => {
    let table: Record<string, InstallProgress> = { codex: startedProgress("codex", "Installing, please wait...") };
    expect(table.codex).toMatchObject({ percentage: 1, phase: "running" });
    table = applyInstallProgress(table, { runtime: "codex", percentage: 40, downloadedBytes: 5, totalBytes: 10, bytesPerSecond: 2, message: "m" });
    expect(table.codex).toMatchObject({ percentage: 40, downloadedBytes: 5, totalBytes: 10, bytesPerSecond: 2, message: "m", phase: "running" });
    for (const phase of ["success", "error"] as const) {
      const done = { codex: { ...table.codex, phase, error: phase === "error" ? "boom" : undefined } };
      expect(applyInstallProgress(done, { runtime: "codex", percentage: 90, message: "late" })).toBe(done);
    }
  });

  it("clamps percentages and ignores events without a known runtime", () => {
    const table = applyInstallProgress({}, { runtime: "Claude ", percentage: 250 });
    expect(table.claude.percentage).toBe(100);
    expect(applyInstallProgress(table, { runtime: "gemini", percentage: 5 })).toBe(table);
  });
});
