// What a finished check may claim. "All Set!" (the setup dialog's guide) and
// "Repair completed" (the diagnosis) are shown only when every check passed;
// otherwise the failures stay listed with what to do.
import type { DiagnosisResult, VerifyResult } from "../api";
import type { ProbeResult } from "../views/dashboardLogic";

export type SetupVerdict =
  // Verification and connectivity both passed: the guide may say "All Set!".
  | { ok: true }
  // Still running (no verification or no probe result yet).
  | { ok: false; pending: true }
  // A check failed: the step stays, with the failed check named.
  | { ok: false; pending: false; failed: "verify" | "connectivity" };

export function setupVerdict(verify: VerifyResult | null | undefined, probe: ProbeResult | null | undefined): SetupVerdict {
  if (!verify) return { ok: false, pending: true };
  if (!verify.success) return { ok: false, pending: false, failed: "verify" };
  if (!probe) return { ok: false, pending: true };
  if (!probe.success) return { ok: false, pending: false, failed: "connectivity" };
  return { ok: true };
}

export interface RepairOutcome {
  // Every issue is gone: "Repair completed".
  done: boolean;
  // What is still wrong, and the suggestions for it (as the diagnosis gave them).
  issues: string[];
  suggestions: string[];
}

// The outcome of a repair from the diagnosis run after it.
export function repairOutcome(after: DiagnosisResult | null | undefined): RepairOutcome {
  const issues = (after?.issues ?? []).filter((s) => typeof s === "string" && s.trim() !== "");
  const suggestions = (after?.suggestions ?? []).filter((s) => typeof s === "string" && s.trim() !== "");
  return { done: !!after && issues.length === 0, issues, suggestions };
}
