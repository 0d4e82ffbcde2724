// Texts of progress displays (update and install progress).

export const UPDATE_PHASES: Record<string, string> = {
  download: "about.phaseDownload",
  precheck: "about.phasePrecheck",
  backup: "about.phaseBackup",
  install: "about.phaseInstall",
  verify: "about.phaseVerify",
  complete: "about.phaseComplete",
};

// The phase's name: a known phase through its text key, any other as it came.
export function phaseName(phase: string, t: (key: string) => string): string {
  const key = Object.prototype.hasOwnProperty.call(UPDATE_PHASES, phase) ? UPDATE_PHASES[phase] : undefined;
  return key ? t(key) : phase;
}

// "· 1.5 MB/s" for a speed above 0, else "".
export function speedSuffix(speed: unknown): string {
  const n = typeof speed === "number" ? speed : Number(speed);
  return Number.isFinite(n) && n > 0 ? ` · ${n.toFixed(1)} MB/s` : "";
}

export function clampPercent(p: unknown): number {
  const n = typeof p === "number" ? p : Number(p);
  if (!Number.isFinite(n)) return 0;
  return Math.max(0, Math.min(100, n));
}

// Bytes as "12.3 MB" (binary units).
export function formatBytes(n: unknown): string {
  const v = typeof n === "number" ? n : Number(n);
  if (!Number.isFinite(v) || v <= 0) return "0 B";
  const units = ["B", "KB", "MB", "GB"];
  let x = v;
  let i = 0;
  while (x >= 1024 && i < units.length - 1) {
    x /= 1024;
    i++;
  }
  return `${i === 0 ? x.toFixed(0) : x.toFixed(1)} ${units[i]}`;
}
