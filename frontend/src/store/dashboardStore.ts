// Page-wide dashboard snapshots: kept for the life of the page so that
// returning to the dashboard shows the last values at once while fresh ones
// load.
import type { AgentState, ServerConnection, ServiceStatus, SubscriptionSnapshot, UsageStats } from "../views/dashboardLogic";
import { EMPTY_SNAPSHOT } from "../views/dashboardLogic";

export interface DashboardSnapshots {
  status: ServiceStatus | null;
  subscription: SubscriptionSnapshot;
  claude: AgentState | null;
  codex: AgentState | null;
  usage: UsageStats | null;
  connection: ServerConnection | null;
  tab: "claude" | "codex";
}

const initial = (): DashboardSnapshots => ({
  status: null,
  subscription: EMPTY_SNAPSHOT,
  claude: null,
  codex: null,
  usage: null,
  connection: null,
  tab: "claude",
});

let current = initial();

export const dashboardStore = {
  get: (): DashboardSnapshots => current,
  update(patch: Partial<DashboardSnapshots>): DashboardSnapshots {
    current = { ...current, ...patch };
    return current;
  },
  reset(): void {
    current = initial();
  },
};
