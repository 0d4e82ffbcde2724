// Every `App` method the page calls, with its arguments and reply type, in
// one place; the views call these and never `call` with a method name.
import { call, runtime as shellRuntime } from "./bridge";
import type { AgentSession, SessionSummary } from "./chat/agentState";
import type { ChatOverview, ChatSession, ChatSessionSummary, ChatSendRequest } from "./chat/chatState";
import type { AgentState, ProbeResult, ServerConnection, ServiceStatus, UsageStats } from "./views/dashboardLogic";

export interface UpdateInfo {
  hasUpdate?: boolean;
  currentVersion?: string;
  latestVersion?: string;
  downloadUrl?: string;
  releaseNotes?: string;
  // Set when the check itself failed (the call still answers).
  checkError?: string;
}

export interface VersionInfo {
  version?: string;
  platform?: string;
}

export interface GlobalConfig {
  managedModelSyncEnabled?: boolean;
}

export interface AgentModel {
  id: string;
  title?: string;
}

export interface AgentOverview {
  runtimes?: Array<{ id: string; title?: string; models?: AgentModel[] | null }> | null;
  defaultRuntime?: string;
  defaultWorkingDir?: string;
}

export interface SlashCommand {
  name: string;
  summary?: string;
  source?: string;
  argumentHint?: string;
}

export interface DirEntry {
  name: string;
  path: string;
  displayPath?: string;
  isDir: boolean;
}

export interface SlashCommandQuery {
  sessionId: string;
  runtime: string;
  workingDir: string;
  query: string;
}

export interface DirectoryQuery {
  sessionId: string;
  workingDir: string;
  path: string;
  query: string;
  limit: number;
  recursive: boolean;
}

export interface PermissionAnswer {
  sessionId: string;
  requestId: string;
  approved: boolean;
  decision: "approved" | "denied";
}

// A catalogue or installed record of the extensions view.
export type ExtRecord = Record<string, unknown>;

export interface MCPServer {
  name: string;
  command: string;
  args: string[];
  env?: Record<string, string>;
}

export interface StatusLineSetting {
  port?: string;
  show: string[];
  compact: boolean;
}

export interface StatusLineInstallState {
  installed?: boolean;
  binExists?: boolean;
  configured?: boolean;
}

export interface DiagnosisResult {
  installed?: boolean;
  version?: string;
  paths?: Record<string, string> | string[] | null;
  suggestions?: string[] | null;
  issues?: string[] | null;
  systemInfo?: Record<string, unknown> | null;
}

export interface SessionInfo {
  loggedIn?: boolean;
  isLoggedIn?: boolean;
  email?: string;
  user?: { email?: string } | null;
}

export interface ShellConflict {
  file?: string;
  line?: string;
  varName?: string;
}

export interface ClaudeEnvCheck {
  hasEnvConflict?: boolean;
  envBaseURL?: string;
  envAPIKey?: string;
  settingsBaseURL?: string;
  settingsAPIKey?: string;
  claudeInstalled?: boolean;
  claudeVersion?: string;
  shellConflicts?: ShellConflict[] | null;
}

export interface VerifyResult {
  success?: boolean;
  activeBaseURL?: string;
  activeAPIKey?: string;
  source?: string;
  warnings?: string[] | null;
}

export interface PaymentIntentReply {
  clientSecret?: string;
  client_secret?: string;
}

export const api = {
  // Frame, Settings and About.
  setLocale: (code: string) => call<void>("SetLocale", code),
  getAppUpdateInfo: () => call<UpdateInfo | null>("GetAppUpdateInfo"),
  getAppVersion: () => call<VersionInfo | null>("GetAppVersion"),
  executeUpdate: (downloadUrl: string, version: string) => call<void>("ExecuteUpdate", downloadUrl, version),
  getGlobalConfig: () => call<GlobalConfig | null>("GetGlobalConfig"),
  setGlobalConfig: (config: GlobalConfig) => call<void>("SetGlobalConfig", config),
  // Start-up failures the window shows once (a configuration file set aside).
  takeStartupErrors: () => call<string[] | null>("TakeStartupErrors"),
  // Ends the program (the start-up problem view's Close).
  quit: () => call<void>("Quit"),

  // The chat view's agent tab.
  getAgentOverview: () => call<AgentOverview | null>("GetAgentOverview"),
  listAgentSessions: (runtime: string) => call<SessionSummary[] | null>("ListAgentSessions", runtime),
  getAgentSession: (id: string) => call<AgentSession | null>("GetAgentSession", id),
  createAgentSession: (request: { runtime: string; model: string; workingDir: string }) => call<AgentSession>("CreateAgentSession", request),
  // The platform's folder dialog: the chosen folder, or "" when cancelled.
  chooseDirectory: (title: string, defaultDirectory: string) => call<string>("ChooseDirectory", title, defaultDirectory),
  renameAgentSession: (request: { sessionId: string; title: string }) => call<AgentSession | null>("RenameAgentSession", request),
  updateAgentSessionModel: (request: { sessionId: string; model: string }) =>
    call<AgentSession | null>("UpdateAgentSessionModel", request),
  deleteAgentSession: (id: string) => call<void>("DeleteAgentSession", id),
  sendAgentInput: (request: { sessionId: string; content: string }) => call<AgentSession | null>("SendAgentInput", request),
  interruptAgentSession: (id: string) => call<void>("InterruptAgentSession", id),
  respondAgentPermission: (answer: PermissionAnswer) => call<AgentSession | null>("RespondAgentPermission", answer),
  listAgentSlashCommands: (query: SlashCommandQuery) => call<SlashCommand[] | null>("ListAgentSlashCommands", query),
  listAgentDirectoryEntries: (query: DirectoryQuery) => call<DirEntry[] | null>("ListAgentDirectoryEntries", query),

  // The chat view's chat tab and the usage figures.
  getChatOverview: () => call<ChatOverview | null>("GetChatOverview"),
  listChatSessions: (runtime: string) => call<ChatSessionSummary[] | null>("ListChatSessions", runtime),
  getChatSession: (id: string) => call<ChatSession | null>("GetChatSession", id),
  createChatSession: (request: { runtime: string; mode: string; model: string }) =>
    call<ChatSession>("CreateChatSession", request),
  renameChatSession: (request: { sessionId: string; title: string }) => call<ChatSession | null>("RenameChatSession", request),
  deleteChatSession: (id: string) => call<void>("DeleteChatSession", id),
  sendChatMessage: (request: ChatSendRequest) => call<ChatSession>("SendChatMessage", request),
  saveChatImage: (source: string, name: string) => call<string>("SaveChatImage", source, name),

  // The extensions view: agents, commands, skills, MCP servers, plugins and
  // workflow packs. Catalogue records stay loose: the view reads them through
  // the rules in views/extensionsRules.
  listWorkflowPacksForRuntime: (target: string) => call<ExtRecord[] | null>("ListWorkflowPacksForRuntime", target),
  installWorkflowPackForRuntime: (pack: ExtRecord, target: string) =>
    call<ExtRecord | null>("InstallWorkflowPackForRuntime", pack, target),
  listAgents: () => call<ExtRecord[] | null>("ListAgents"),
  saveAgent: (agent: { name: string; description: string; model: string; content: string }) => call<void>("SaveAgent", agent),
  deleteAgent: (name: string) => call<void>("DeleteAgent", name),
  discoverAgents: () => call<ExtRecord[] | null>("DiscoverAgents"),
  installAgentFromRepo: (item: ExtRecord) => call<void>("InstallAgentFromRepo", item),
  openAgentsDir: () => call<void>("OpenAgentsDir"),
  listCommands: () => call<ExtRecord[] | null>("ListCommands"),
  saveCommand: (command: { name: string; content: string }) => call<void>("SaveCommand", command),
  deleteCommand: (name: string) => call<void>("DeleteCommand", name),
  discoverCommands: () => call<ExtRecord[] | null>("DiscoverCommands"),
  installCommandFromRepo: (item: ExtRecord) => call<void>("InstallCommandFromRepo", item),
  openCommandsDir: () => call<void>("OpenCommandsDir"),
  listSkillsForRuntime: (target: string) => call<ExtRecord[] | null>("ListSkillsForRuntime", target),
  deleteSkillForRuntime: (name: string, target: string) => call<void>("DeleteSkillForRuntime", name, target),
  openSkillsDirForRuntime: (target: string) => call<void>("OpenSkillsDirForRuntime", target),
  openSkillDirForRuntime: (directory: string, target: string) => call<void>("OpenSkillDirForRuntime", directory, target),
  discoverSkillsForRuntime: (target: string) => call<ExtRecord[] | null>("DiscoverSkillsForRuntime", target),
  installSkillFromRepoForRuntime: (item: ExtRecord, target: string) =>
    call<void>("InstallSkillFromRepoForRuntime", item, target),
  refreshMarketData: (kind: string) => call<void>("RefreshMarketData", kind),
  listMCPServersForRuntime: (target: string) => call<ExtRecord[] | null>("ListMCPServersForRuntime", target),
  addMCPServerForRuntime: (server: MCPServer, target: string) => call<void>("AddMCPServerForRuntime", server, target),
  updateMCPServerForRuntime: (oldName: string, server: MCPServer, target: string) =>
    call<void>("UpdateMCPServerForRuntime", oldName, server, target),
  removeMCPServerForRuntime: (name: string, target: string) => call<void>("RemoveMCPServerForRuntime", name, target),
  openMCPConfigForRuntime: (target: string) => call<void>("OpenMCPConfigForRuntime", target),
  searchMCPMarketForRuntime: (query: string, limit: number, offset: number, target: string) =>
    call<ExtRecord[] | null>("SearchMCPMarketForRuntime", query, limit, offset, target),
  fetchMCPDetail: (item: ExtRecord) => call<ExtRecord | null>("FetchMCPDetail", item),
  installMCPFromMarketForRuntime: (item: ExtRecord, target: string) =>
    call<void>("InstallMCPFromMarketForRuntime", item, target),
  listPlugins: () => call<ExtRecord[] | null>("ListPlugins"),
  listMarketplacePlugins: () => call<ExtRecord[] | null>("ListMarketplacePlugins"),
  installPlugin: (id: string) => call<void>("InstallPlugin", id),
  uninstallPlugin: (id: string) => call<void>("UninstallPlugin", id),
  enablePlugin: (id: string) => call<void>("EnablePlugin", id),
  disablePlugin: (id: string) => call<void>("DisablePlugin", id),
  updatePlugin: (id: string) => call<void>("UpdatePlugin", id),

  // The CLI tools view.
  getStatusLineConfig: () => call<StatusLineSetting | null>("GetStatusLineConfig"),
  saveStatusLineConfig: (c: StatusLineSetting) => call<void>("SaveStatusLineConfig", c),
  installStatusLine: (c: StatusLineSetting) => call<void>("InstallStatusLine", c),
  checkStatusLineInstalled: () => call<StatusLineInstallState | null>("CheckStatusLineInstalled"),
  getCodexStatusLineConfig: () => call<StatusLineSetting | null>("GetCodexStatusLineConfig"),
  saveCodexStatusLineConfig: (c: StatusLineSetting) => call<void>("SaveCodexStatusLineConfig", c),
  diagnoseClaudeCode: () => call<DiagnosisResult | null>("DiagnoseClaudeCode"),
  diagnoseCodex: () => call<DiagnosisResult | null>("DiagnoseCodex"),
  repairClaudeCodeEnv: () => call<unknown>("RepairClaudeCodeEnv"),
  repairCodexEnv: () => call<unknown>("RepairCodexEnv"),

  // The subscription view.
  getAvailablePlans: () => call<unknown>("GetAvailablePlans"),
  getUserProfile: () => call<unknown>("GetUserProfile"),
  getSaaSSessionInfo: () => call<SessionInfo | null>("GetSaaSSessionInfo"),
  getStripeConfig: () => call<unknown>("GetStripeConfig"),
  createRechargeIntent: (amount: number, currency: string) => call<PaymentIntentReply | null>("CreateRechargeIntent", amount, currency),
  createPaymentIntent: (planId: string, currency: string) => call<PaymentIntentReply | null>("CreatePaymentIntent", planId, currency),
  openCustomerPortal: () => call<unknown>("OpenCustomerPortal"),
  openExternalURL: (url: string) => call<void>("OpenExternalURL", url),

  // The dashboard and the two agent setup dialogs.
  getStatus: () => call<ServiceStatus | null>("GetStatus"),
  getServerConnectionInfo: () => call<ServerConnection | null>("GetServerConnectionInfo"),
  getPendingUserPopupMessage: () => call<unknown>("GetPendingUserPopupMessage"),
  acknowledgeUserPopupMessage: (id: string, action: "dismiss" | "read") => call<unknown>("AcknowledgeUserPopupMessage", id, action),
  initiateEmailCodeAuth: (email: string) => call<unknown>("InitiateEmailCodeAuth", email),
  completeEmailCodeAuth: (sessionId: string, code: string) => call<unknown>("CompleteEmailCodeAuth", sessionId, code),
  logoutSaaS: () => call<unknown>("LogoutSaaS"),
  getUsageStats: () => call<UsageStats | null>("GetUsageStats"),
  resetUsageStats: () => call<void>("ResetUsageStats"),
  getClaudeCodeConfig: () => call<AgentState | null>("GetClaudeCodeConfig"),
  getCodexConfig: () => call<AgentState | null>("GetCodexConfig"),
  getClaudeCodeLatestVersion: () => call<unknown>("GetClaudeCodeLatestVersion"),
  getCodexLatestVersion: () => call<unknown>("GetCodexLatestVersion"),
  installClaudeCode: () => call<unknown>("InstallClaudeCode"),
  installCodexCLI: () => call<unknown>("InstallCodexCLI"),
  resetClaudeCodeConfig: () => call<unknown>("ResetClaudeCodeConfig"),
  resetCodexConfig: () => call<unknown>("ResetCodexConfig"),
  checkClaudeCodeEnv: () => call<ClaudeEnvCheck | null>("CheckClaudeCodeEnv"),
  setClaudeCodeConfigWithOptions: (options: { syncToCCSwitch: boolean }) => call<unknown>("SetClaudeCodeConfigWithOptions", options),
  setCodexConfigWithOptions: (options: { syncToCCSwitch: boolean }) => call<unknown>("SetCodexConfigWithOptions", options),
  verifyClaudeCodeConfig: () => call<VerifyResult | null>("VerifyClaudeCodeConfig"),
  verifyCodexConfig: () => call<VerifyResult | null>("VerifyCodexConfig"),
  checkManagedRuntimeConnectivity: (runtime: "claude" | "codex") => call<ProbeResult | null>("CheckManagedRuntimeConnectivity", runtime),
  restoreClaudeCodeConfig: () => call<unknown>("RestoreClaudeCodeConfig"),
  restoreCodexConfig: () => call<unknown>("RestoreCodexConfig"),
  restartCCSwitchApp: () => call<unknown>("RestartCCSwitchApp"),
  openTerminalWithClaude: () => call<unknown>("OpenTerminalWithClaude"),
  openTerminalWithCodex: () => call<unknown>("OpenTerminalWithCodex"),

  // The window's own page runtime.
  window: shellRuntime,
};
