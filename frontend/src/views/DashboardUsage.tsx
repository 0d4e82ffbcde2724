// The usage statistics card: four periods, their figures and the 7-day
// request trend.
import { useState, type ReactNode } from "react";
import { groupNumber } from "../ui-logic/format";
import { useI18n } from "../i18n/I18n";
import {
  USAGE_PERIODS,
  chartBars,
  formatCount,
  formatDuration,
  lastSevenDays,
  type UsagePeriod,
  type UsageStats,
} from "./dashboardLogic";
import { Button, Card, EmptyState, TabPanel, Tabs } from "../ui";

const PERIOD_KEYS: Record<UsagePeriod, string> = {
  today: "dashboard.usage.today",
  week: "dashboard.usage.week",
  month: "dashboard.usage.month",
  total: "dashboard.usage.total",
};

export function UsageCard({ usage, onReset, failure }: { usage: UsageStats | null; onReset: () => void; failure?: ReactNode }) {
  const { t } = useI18n();
  const [period, setPeriod] = useState<UsagePeriod>("today");
  const s = usage?.[period] ?? {};
  const bars = chartBars(lastSevenDays(usage?.history));
  const figures: Array<[string, string, string]> = [
    ["requests", t("dashboard.usage.requests"), groupNumber(s.totalRequests ?? 0)],
    ["success", t("dashboard.usage.success"), groupNumber(s.successRequests ?? 0)],
    ["failed", t("dashboard.usage.failed"), groupNumber(s.failedRequests ?? 0)],
    ["avg", t("dashboard.usage.avgResponse"), formatDuration(s.avgDuration)],
    ["input", t("dashboard.usage.input"), formatCount(s.totalInput)],
    ["output", t("dashboard.usage.output"), formatCount(s.totalOutput)],
  ];
  return (
    <Card
      data-testid="usage-card"
      title={t("dashboard.usage.title")}
      description={t("dashboard.usage.subtitle")}
      actions={
        <Button size="sm" variant="quiet" data-testid="usage-reset" onClick={onReset}>
          {t("dashboard.usage.reset")}
        </Button>
      }
    >
      {failure}
      <Tabs
        look="pill"
        label={t("dashboard.usage.title")}
        value={period}
        onValueChange={setPeriod}
        items={USAGE_PERIODS.map((p) => ({ value: p, label: t(PERIOD_KEYS[p]), testId: `usage-tab-${p}` }))}
      >
        <TabPanel value={period} className="usage-panel">
          <div className="usage-grid">
            {figures.map(([id, label, value]) => (
              <div key={id} className="usage-figure">
                <div className="muted small">{label}</div>
                <div className="usage-value" data-testid={`usage-${id}`}>
                  {value}
                </div>
              </div>
            ))}
          </div>
          <div className="usage-trend">
            <h3 className="usage-trend-title">{t("dashboard.usage.trend")}</h3>
            {bars.length === 0 ? (
              <EmptyState testId="usage-empty" title={t("dashboard.usage.noData")} />
            ) : (
              <div className="usage-chart" data-testid="usage-chart">
                {bars.map((b) => (
                  <div key={b.date} className="usage-col" title={`${b.date}: ${b.total}`}>
                    <div className="usage-bar" data-testid="usage-bar" data-date={b.date} data-height={b.height.toFixed(1)} style={{ height: `${b.height}%` }}>
                      <div className="usage-bar-failed" style={{ height: `${100 - b.successShare}%` }} />
                      <div className="usage-bar-ok" style={{ height: `${b.successShare}%` }} />
                    </div>
                    <div className="muted usage-date">{b.date.slice(5)}</div>
                  </div>
                ))}
              </div>
            )}
          </div>
        </TabPanel>
      </Tabs>
    </Card>
  );
}
