// Small pieces shared by the dashboard's cards and dialogs: the clipboard,
// the install progress record and its display.
import { namedRuntimeKind } from "../runtimeKind";
import { useI18n } from "../i18n/I18n";
import { clampPercent } from "./progress";
import { formatSpeed, formatTransfer } from "./dashboardLogic";
import { ErrorNotice } from "../ui";

export async function copyText(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  const area = document.createElement("textarea");
  area.value = text;
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand("copy");
  area.remove();
  if (!ok) throw new Error("copy failed");
}

export interface InstallProgress {
  runtime: string;
  percentage: number;
  downloadedBytes: number;
  totalBytes: number;
  bytesPerSecond: number;
  message: string;
  // "running" while the install runs, then "success" or "error".
  phase?: "running" | "success" | "error";
  error?: string;
}

// Folds one "runtime-install-progress" payload into the per-runtime table.
export function applyInstallProgress(
  table: Record<string, InstallProgress>,
  payload: unknown,
): Record<string, InstallProgress> {
  const p = (payload ?? {}) as Record<string, unknown>;
  const runtime = namedRuntimeKind(p.runtime);
  if (!runtime) return table;
  const before = table[runtime];
  if (before && before.phase && before.phase !== "running") return table;
  return {
    ...table,
    [runtime]: {
      runtime,
      percentage: clampPercent(p.percentage),
      downloadedBytes: Number(p.downloadedBytes ?? 0) || 0,
      totalBytes: Number(p.totalBytes ?? 0) || 0,
      bytesPerSecond: Number(p.bytesPerSecond ?? 0) || 0,
      message: String(p.message ?? ""),
      phase: "running",
    },
  };
}

export function startedProgress(runtime: string, message: string): InstallProgress {
  return { runtime, percentage: 1, downloadedBytes: 0, totalBytes: 0, bytesPerSecond: 0, message, phase: "running" };
}

export function InstallProgressBox({
  progress,
  onCopyError,
}: {
  progress: InstallProgress;
  onCopyError?: (text: string) => void;
}) {
  const { t, tb } = useI18n();
  const p = progress;
  return (
    <div className="progress-box" data-testid={`install-progress-${p.runtime}`} data-phase={p.phase ?? "running"}>
      <div className="progress-line">
        {/* A failure replaces the last phase's line (it would still say what
            was being tried); the bar stays where the install stopped. */}
        <span data-testid="install-message">
          {p.phase === "success" ? t("dashboard.installSuccess") : p.phase === "error" ? t("dashboard.installFailed") : tb(p.message)}
        </span>
        {p.phase !== "error" && <span data-testid="install-percent">{Math.round(p.percentage)}%</span>}
      </div>
      <div className="bar" role="progressbar" aria-label={t("dashboard.installProgress")} aria-valuenow={Math.round(p.percentage)} aria-valuemin={0} aria-valuemax={100}>
        <div className={p.phase === "error" ? "bar-fill bar-fill-error" : "bar-fill"} style={{ width: `${p.percentage}%` }} />
      </div>
      {(p.totalBytes > 0 || p.bytesPerSecond > 0) && p.phase !== "error" && (
        <div className="muted small">
          {p.totalBytes > 0 && <span data-testid="install-bytes">{formatTransfer(p.downloadedBytes, p.totalBytes)}</span>}
          {p.totalBytes > 0 && p.bytesPerSecond > 0 && " · "}
          {p.bytesPerSecond > 0 && <span data-testid="install-speed">{formatSpeed(p.bytesPerSecond)}</span>}
        </div>
      )}
      {p.phase === "error" && (
        <ErrorNotice
          error={p.error ?? ""}
          testId="install-error"
          copy={onCopyError ? async (text) => onCopyError(text) : undefined}
          copyLabel={t("dashboard.copyError")}
          copyTestId="install-copy-error"
        />
      )}
    </div>
  );
}
