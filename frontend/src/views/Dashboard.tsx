import { useEffect, useState } from "react";
import { on } from "../bridge";
import { RUNTIME_TITLES, namedRuntimeKind } from "../runtimeKind";
import { useI18n } from "../i18n/I18n";
import { Placeholder } from "./Placeholder";
import { clampPercent, formatBytes } from "./progress";

export interface InstallProgress {
  runtime: string;
  percentage: number;
  downloadedBytes: number;
  totalBytes: number;
  bytesPerSecond: number;
  message: string;
}

// Folds one "runtime-install-progress" payload into the per-runtime table.
export function applyInstallProgress(
  table: Record<string, InstallProgress>,
  payload: unknown,
): Record<string, InstallProgress> {
  const p = (payload ?? {}) as Record<string, unknown>;
  const runtime = namedRuntimeKind(p.runtime);
  if (!runtime) return table;
  return {
    ...table,
    [runtime]: {
      runtime,
      percentage: clampPercent(p.percentage),
      downloadedBytes: Number(p.downloadedBytes ?? 0) || 0,
      totalBytes: Number(p.totalBytes ?? 0) || 0,
      bytesPerSecond: Number(p.bytesPerSecond ?? 0) || 0,
      message: String(p.message ?? ""),
    },
  };
}

export function DashboardView({ onNavigate: _onNavigate }: { onNavigate: (view: string) => void }) {
  const { t } = useI18n();
  const [installs, setInstalls] = useState<Record<string, InstallProgress>>({});

  useEffect(() => on("runtime-install-progress", (p) => setInstalls((cur) => applyInstallProgress(cur, p))), []);

  const rows = (["claude", "codex"] as const).filter((r) => installs[r]);
  return (
    <Placeholder id="dashboard" group="dashboard">
      {rows.length > 0 && (
        <div className="card">
          <div className="strong">{t("dashboard.installProgress")}</div>
          {rows.map((r) => {
            const p = installs[r];
            return (
              <div key={r} className="progress-box" data-testid={`install-progress-${r}`}>
                <div className="progress-line">
                  <span>{RUNTIME_TITLES[r]}</span>
                  <span>{Math.round(p.percentage)}%</span>
                </div>
                <div className="bar">
                  <div className="bar-fill" style={{ width: `${p.percentage}%` }} />
                </div>
                <div className="muted small">
                  {p.message}
                  {p.totalBytes > 0 &&
                    ` · ${t("dashboard.bytes", { downloaded: formatBytes(p.downloadedBytes), total: formatBytes(p.totalBytes) })}`}
                  {p.bytesPerSecond > 0 && ` · ${t("dashboard.speed", { speed: formatBytes(p.bytesPerSecond) })}`}
                </div>
              </div>
            );
          })}
        </div>
      )}
    </Placeholder>
  );
}
