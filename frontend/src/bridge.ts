// The page's one way to the program: calls of `App` methods by name with
// positional arguments, named events, and the shell's page runtime.
//
// The transport is chosen once, on first use, by feature detection: inside
// the desktop window the shell injects `window.__veltrix` before any page
// script runs. The page harness of the browser tests serves the page over
// http://127.0.0.1 and marks its index.html with the meta tag
// `veltrix-test-bridge` (holding the run's token); only then is the HTTP
// transport used. Further transports register a detector with
// `registerTransport`.

export type Listener = (payload: unknown) => void;

export interface Transport {
  call(method: string, args: unknown[]): Promise<unknown>;
  on(event: string, fn: Listener): void;
  off(event: string, fn: Listener): void;
}

// What the desktop shell injects.
interface NativeBridge {
  call(method: string, args: unknown[]): Promise<unknown>;
  on(event: string, fn: Listener): void;
  off(event: string, fn: Listener): void;
}

declare global {
  interface Window {
    __veltrix?: NativeBridge;
  }
}

// A rejection always carries an Error whose message is the method's error text.
function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  return new Error(typeof reason === "string" ? reason : String(reason));
}

function nativeTransport(native: NativeBridge): Transport {
  return {
    call: (method, args) =>
      native.call(method, args).catch((reason: unknown) => {
        throw asError(reason);
      }),
    on: (event, fn) => native.on(event, fn),
    off: (event, fn) => native.off(event, fn),
  };
}

// Used when no transport is present (the page opened outside the program):
// every call rejects and events never arrive.
const unavailable: Transport = {
  call: () => Promise.reject(new Error("bridge not available")),
  on: () => {},
  off: () => {},
};

// The harness's HTTP transport: calls are POSTed to /__bridge/call, events
// are fetched by long polling /__bridge/events; both carry the token.
const TEST_BRIDGE_META = "veltrix-test-bridge";
const TOKEN_HEADER = "X-Veltrix-Token";

export function httpTransportFromPage(): Transport | null {
  if (typeof document === "undefined" || typeof location === "undefined") return null;
  if (location.protocol !== "http:" || location.hostname !== "127.0.0.1") return null;
  const meta = document.querySelector(`meta[name="${TEST_BRIDGE_META}"]`);
  const token = meta?.getAttribute("content") ?? "";
  if (!meta || !token) return null;
  meta.remove();
  return httpTransport(token, fetch.bind(globalThis));
}

export function httpTransport(token: string, doFetch: typeof fetch): Transport {
  const listeners = new Map<string, Set<Listener>>();

  const post = async (method: string, args: unknown[]) => {
    const res = await doFetch("/__bridge/call", {
      method: "POST",
      headers: { "Content-Type": "application/json", [TOKEN_HEADER]: token },
      body: JSON.stringify({ method, args }),
    });
    if (!res.ok) throw new Error(`bridge call failed (${res.status})`);
    const body = (await res.json()) as { ok: boolean; result?: unknown; error?: string };
    if (!body.ok) throw new Error(body.error ?? "");
    return body.result ?? null;
  };

  const deliver = (name: string, payload: unknown) => {
    for (const fn of [...(listeners.get(name) ?? [])]) {
      try {
        fn(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };

  const poll = async () => {
    let since = -1;
    for (;;) {
      try {
        const res = await doFetch(`/__bridge/events?since=${since}`, { headers: { [TOKEN_HEADER]: token } });
        if (!res.ok) throw new Error(`events failed (${res.status})`);
        const body = (await res.json()) as { next: number; events: Array<{ name: string; payload: unknown }> };
        if (since >= 0) for (const e of body.events) deliver(e.name, e.payload);
        else if (typeof window !== "undefined") {
          // Tests wait for this before sending events.
          (window as unknown as Record<string, unknown>).__veltrixEventsReady = true;
        }
        since = body.next;
      } catch {
        await new Promise((r) => setTimeout(r, 500));
      }
    }
  };

  void poll();
  return {
    call: post,
    on: (event, fn) => {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(fn);
    },
    off: (event, fn) => {
      listeners.get(event)?.delete(fn);
    },
  };
}

type Detector = () => Transport | null;
const detectors: Detector[] = [];
let chosen: Transport | null = null;

// Adds a transport tried (in order of registration) when the native bridge is
// absent. Must run before the first call.
export function registerTransport(detect: Detector): void {
  detectors.push(detect);
}

function transport(): Transport {
  if (chosen) return chosen;
  if (typeof window !== "undefined" && window.__veltrix) {
    chosen = nativeTransport(window.__veltrix);
    return chosen;
  }
  for (const detect of [httpTransportFromPage, ...detectors]) {
    const t = detect();
    if (t) {
      chosen = t;
      return chosen;
    }
  }
  return unavailable;
}

// The `App` methods the page calls, as the method table lists them
// (tests/app/methods.tsv, its "yes" rows).
export const PAGE_METHODS = [
  "InitiateEmailCodeAuth",
  "CompleteEmailCodeAuth",
  "GetUserProfile",
  "GetSaaSSessionInfo",
  "GetServerConnectionInfo",
  "GetPendingUserPopupMessage",
  "AcknowledgeUserPopupMessage",
  "GetAvailablePlans",
  "GetStripeConfig",
  "CreateRechargeIntent",
  "OpenCustomerPortal",
  "LogoutSaaS",
  "GetAgentOverview",
  "ListAgentSessions",
  "GetAgentSession",
  "CreateAgentSession",
  "RenameAgentSession",
  "UpdateAgentSessionModel",
  "SendAgentInput",
  "InterruptAgentSession",
  "RespondAgentPermission",
  "DeleteAgentSession",
  "ListAgentSlashCommands",
  "ListAgentDirectoryEntries",
  "ChooseDirectory",
  "GetChatOverview",
  "ListChatSessions",
  "GetChatSession",
  "CreateChatSession",
  "RenameChatSession",
  "DeleteChatSession",
  "SendChatMessage",
  "SaveChatImage",
  "GetUsageStats",
  "ResetUsageStats",
  "GetClaudeCodeConfig",
  "GetClaudeCodeLatestVersion",
  "InstallClaudeCode",
  "SetClaudeCodeConfigWithOptions",
  "ResetClaudeCodeConfig",
  "RestoreClaudeCodeConfig",
  "CheckClaudeCodeEnv",
  "VerifyClaudeCodeConfig",
  "DiagnoseClaudeCode",
  "OpenTerminalWithClaude",
  "RepairClaudeCodeEnv",
  "GetCodexConfig",
  "GetCodexLatestVersion",
  "InstallCodexCLI",
  "SetCodexConfigWithOptions",
  "ResetCodexConfig",
  "RestoreCodexConfig",
  "VerifyCodexConfig",
  "DiagnoseCodex",
  "RepairCodexEnv",
  "OpenTerminalWithCodex",
  "CheckManagedRuntimeConnectivity",
  "RestartCCSwitchApp",
  "GetStatusLineConfig",
  "SaveStatusLineConfig",
  "InstallStatusLine",
  "CheckStatusLineInstalled",
  "GetCodexStatusLineConfig",
  "SaveCodexStatusLineConfig",
  "ListAgents",
  "SaveAgent",
  "DeleteAgent",
  "DiscoverAgents",
  "InstallAgentFromRepo",
  "OpenAgentsDir",
  "ListCommands",
  "SaveCommand",
  "DeleteCommand",
  "DiscoverCommands",
  "InstallCommandFromRepo",
  "OpenCommandsDir",
  "ListSkillsForRuntime",
  "DeleteSkillForRuntime",
  "OpenSkillsDirForRuntime",
  "OpenSkillDirForRuntime",
  "DiscoverSkillsForRuntime",
  "InstallSkillFromRepoForRuntime",
  "GetExtensionRepos",
  "RefreshMarketData",
  "ListMCPServersForRuntime",
  "AddMCPServerForRuntime",
  "UpdateMCPServerForRuntime",
  "RemoveMCPServerForRuntime",
  "OpenMCPConfigForRuntime",
  "SearchMCPMarketForRuntime",
  "InstallMCPFromMarketForRuntime",
  "FetchMCPDetail",
  "ListPlugins",
  "ListMarketplacePlugins",
  "InstallPlugin",
  "UninstallPlugin",
  "EnablePlugin",
  "DisablePlugin",
  "UpdatePlugin",
  "ListWorkflowPacksForRuntime",
  "InstallWorkflowPackForRuntime",
  "GetAppUpdateInfo",
  "ExecuteUpdate",
  "SetLocale",
  "GetStatus",
  "GetAppVersion",
  "GetGlobalConfig",
  "SetGlobalConfig",
  "OpenExternalURL",
] as const;

// Bound `App` methods outside that list that this page calls all the same:
// the window's one-time start-up error notice, the purchase dialog's plan
// payment and the start-up problem view's Close.
export const PAGE_EXTRA_METHODS = ["TakeStartupErrors", "CreatePaymentIntent", "Quit"] as const;

export type PageMethod = (typeof PAGE_METHODS)[number] | (typeof PAGE_EXTRA_METHODS)[number];

function invoke<T>(method: string, args: unknown[]): Promise<T> {
  return transport().call(method, args) as Promise<T>;
}

// Calls the `App` method `method` with positional arguments; resolves with its
// result, rejects with an Error carrying the method's error text.
export function call<T = unknown>(method: PageMethod, ...args: unknown[]): Promise<T> {
  return invoke<T>(method, args);
}

// Subscribes to a named event for every delivery; returns the unsubscriber.
export function on(event: string, fn: Listener): () => void {
  const t = transport();
  t.on(event, fn);
  return () => t.off(event, fn);
}

export function off(event: string, fn: Listener): void {
  transport().off(event, fn);
}

// The shell's page runtime: handled by the window itself, not by `App`.
export const runtime = {
  openURL: (url: string) => invoke<void>("runtime.BrowserOpenURL", [url]),
  setClipboard: (text: string) => invoke<void>("runtime.ClipboardSetText", [text]),
  toggleMaximise: () => invoke<void>("runtime.WindowToggleMaximise", []),
  isMaximised: () => invoke<boolean>("runtime.WindowIsMaximised", []),
};

// Tests only: forget the chosen transport and the registered detectors.
export function resetBridgeForTest(): void {
  chosen = null;
  detectors.length = 0;
}
