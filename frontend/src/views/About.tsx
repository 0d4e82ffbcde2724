import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { api, type UpdateInfo, type VersionInfo } from "../api";
import { on } from "../bridge";
import { useI18n } from "../i18n/I18n";
import { useToast } from "../toast";
import { Button, ButtonGroup, Card, ErrorNotice, Page, useErrorSentence } from "../ui";
import { clampPercent, phaseName, speedSuffix } from "./progress";

interface Progress {
  phase: string;
  percentage: number;
  message: string;
  speed: number;
}

export function AboutView() {
  const { t, tb } = useI18n();
  const notify = useToast();
  const sentence = useErrorSentence();
  const [version, setVersion] = useState<VersionInfo | null>(null);
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [checking, setChecking] = useState(false);
  const [progress, setProgress] = useState<Progress | null>(null);
  // The last check's failure, kept on the card until a check succeeds; and
  // the failure of the last install.
  const [checkError, setCheckError] = useState<string | null>(null);
  const [installError, setInstallError] = useState<string | null>(null);
  const platformRef = useRef("");
  const tRef = useRef(t);
  const sentenceRef = useRef(sentence);
  useLayoutEffect(() => {
    tRef.current = t;
    sentenceRef.current = sentence;
  });

  const check = useCallback(() => {
    setChecking(true);
    return api.getAppUpdateInfo()
      .then((u) => {
        // A failed check answers with its error and the build's own version
        // as the latest: that says nothing about releases, so it fails like
        // a failed call and the last answer stays.
        if (u?.checkError) throw new Error(u.checkError);
        setInfo(u ?? {});
        setCheckError(null);
        if (u?.hasUpdate) notify("info", tRef.current("about.updateAvailable"));
      })
      .catch((e) => {
        console.error("GetAppUpdateInfo failed:", e);
        setCheckError(e instanceof Error ? e.message : String(e ?? ""));
        notify("error", sentenceRef.current(e));
      })
      .finally(() => setChecking(false));
  }, [notify]);

  useEffect(() => {
    let live = true;
    api.getAppVersion()
      .then((v) => {
        if (!live) return;
        platformRef.current = v?.platform ?? "";
        setVersion(v ?? {});
      })
      .catch((e) => console.error("GetAppVersion failed:", e))
      .finally(() => {
        if (live) void check();
      });
    const offProgress = on("update-progress", (p) => {
      const e = (p ?? {}) as Record<string, unknown>;
      setProgress({
        phase: String(e.phase ?? ""),
        percentage: clampPercent(e.percentage),
        message: String(e.message ?? e.detail ?? ""),
        speed: Number(e.speed ?? 0),
      });
    });
    const offLog = on("update-log", (p) => console.log("[Update]", p));
    return () => {
      live = false;
      offProgress();
      offLog();
    };
  }, [check]);

  const linux = (version?.platform ?? "").startsWith("linux/");

  const install = () => {
    if (!info?.downloadUrl) {
      notify("error", t("about.noDownloadUrl"));
      return;
    }
    setProgress({ phase: "download", percentage: 0, message: "", speed: 0 });
    setInstallError(null);
    api.executeUpdate(info.downloadUrl, info.latestVersion ?? "")
      .then(() => {
        if (platformRef.current.startsWith("linux/")) setProgress(null);
      })
      .catch((e) => {
        console.error("ExecuteUpdate failed:", e);
        notify("error", sentence(e));
        setInstallError(e instanceof Error ? e.message : String(e ?? ""));
        setProgress(null);
      });
  };

  return (
    <Page view="about" title={t("about.title")} subtitle={t("about.subtitle")}>
      <Card className="about-card">
        <div className="brand">Veltrix</div>
        {version && (
          <dl className="facts">
            <dt>{t("about.version")}</dt>
            <dd data-testid="about-version">{version.version ?? ""}</dd>
            <dt>{t("about.platform")}</dt>
            <dd data-testid="about-platform">{version.platform || t("about.desktop")}</dd>
          </dl>
        )}
      </Card>
      <Card>
        {info && info.hasUpdate && (
          <div className="form-stack" data-testid="update-available">
            <div className="strong">{t("about.updateAvailable")}</div>
            <p>{t("about.updateLine", { latest: info.latestVersion ?? "", current: info.currentVersion ?? "" })}</p>
            {info.releaseNotes && (
              <div className="form-stack tight">
                <div className="muted small">{t("about.releaseNotes")}</div>
                <pre className="code-block release-notes">{info.releaseNotes}</pre>
              </div>
            )}
            <ButtonGroup>
              <Button variant="primary" onClick={install} disabled={progress !== null}>
                {linux ? t("about.download") : t("about.install")}
              </Button>
            </ButtonGroup>
          </div>
        )}
        {info && !info.hasUpdate && checkError === null && (
          <div className="form-stack tight" data-testid="up-to-date">
            <div className="strong">{t("about.upToDate")}</div>
            <p>{t("about.latestLine", { version: info.latestVersion || info.currentVersion || version?.version || "" })}</p>
          </div>
        )}
        {progress && (
          <div className="progress-box" data-testid="update-progress">
            <div className="progress-line">
              <span>{phaseName(progress.phase, t)}</span>
              <span>
                {Math.round(progress.percentage)}%{speedSuffix(progress.speed)}
              </span>
            </div>
            <div className="bar" role="progressbar" aria-valuenow={Math.round(progress.percentage)} aria-valuemin={0} aria-valuemax={100} aria-label={phaseName(progress.phase, t)}>
              <div className="bar-fill" style={{ width: `${progress.percentage}%` }} />
            </div>
            {progress.message && (
              <div className="muted small" data-testid="update-message">
                {tb(progress.message)}
              </div>
            )}
          </div>
        )}
        {installError !== null && <ErrorNotice error={installError} context={t("about.installFailed")} testId="update-install-error" onDismiss={() => setInstallError(null)} />}
        {checkError !== null && (
          <ErrorNotice error={checkError} context={t("about.checkFailed")} testId="update-check-error" onRetry={() => void check()} retryBusy={checking} />
        )}
        <ButtonGroup>
          <Button data-testid="check-updates" onClick={() => void check()} busy={checking && checkError === null}>
            {checking ? t("about.checking") : t("about.checkUpdates")}
          </Button>
        </ButtonGroup>
      </Card>
    </Page>
  );
}
