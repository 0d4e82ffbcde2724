// The page's one way of showing a failure: one sentence of what happened and
// what to do, with the error as it came kept for a "Details" disclosure (and
// its copy button). Views show the sentence next to the action that failed
// (dialog, card, row) and may repeat it in a toast.
import type { Params } from "../i18n/translate";

export type FailureKind =
  // The service (or any host) could not be reached: check the connection.
  | "offline"
  // The service answered a request with an error status.
  | "serviceError"
  // A download was refused (an error status for the file itself).
  | "downloadRefused"
  // The chosen model cannot be used now: pick another.
  | "modelUnavailable"
  // The agent stopped before finishing: its last error line.
  | "agentStopped"
  // The agent program is missing.
  | "notInstalled"
  // The action needs a signed-in account.
  | "signedOut"
  // The same action is already running.
  | "busy"
  | "other";

export interface PresentedError {
  kind: FailureKind;
  // The sentence's text key (group "errors") and its values.
  key: string;
  params: Params;
  // The error text as it came, for "Details"; empty when there is none.
  raw: string;
}

export type Translate = (key: string, params?: Params) => string;
export type TranslateBackend = (text: string) => string;

// The error text of a rejection, a thrown value or a plain text, without a
// leading "Error: ".
export function errorMessage(error: unknown): string {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : error == null ? "" : String(error);
  return text.replace(/^Error:\s*/, "").trim();
}

const OFFLINE = [
  /dial tcp/i,
  /no such host/i,
  /connection refused/i,
  /connection reset/i,
  /connection timed out/i,
  /network is unreachable/i,
  /host is unreachable/i,
  /context deadline exceeded/i,
  /i\/o timeout/i,
  /proxyconnect/i,
  /tls: /i,
  /x509: /i,
  /\bunexpected EOF\b/,
  /:\s*EOF$/,
  /无法连接到服务端/,
  /unable to connect to the server/i,
  /bridge call failed/i,
];

const DOWNLOAD_REFUSED = [
  /download returned status (\d{3})/i,
  /download failed: status (\d{3})/i,
  /下载失败: HTTP (\d{3})/,
];

const SERVICE_STATUS = [/returned status (\d{3})/i, /\bstatus (\d{3})\b/i, /\bHTTP (\d{3})\b/];

const MODEL_UNAVAILABLE = [
  /model is (currently )?(unavailable|not available|not supported|overloaded)/i,
  /model[^\n]{0,60}(does not exist|not found|is not supported|unsupported)/i,
  /(unknown|invalid|unsupported|no such) model/i,
  /model_not_found/i,
  /issue with the selected model/i,
  /not_found_error[^\n]*model/i,
];

const NOT_INSTALLED = [/未检测到本地 (Claude Code|Codex) CLI/, /启动失败：未找到可执行文件/, /executable not found/i, /未找到 (claude|codex) 可执行文件/];

const SIGNED_OUT = [/^not logged in$/i, /SaaS 模式未配置 API Key/, /\b401\b[^\n]*unauthori[sz]ed/i, /^unauthori[sz]ed$/i];

const BUSY = [/正在安装中/, /already in progress/i];

// What the agent session service writes when the agent itself said nothing.
const AGENT_GENERIC = new Set([
  "the agent could not finish this turn",
  "the agent ended before finishing the turn",
  "agent session is not running",
]);

function firstMatch(res: RegExp[], text: string): RegExpExecArray | null {
  for (const re of res) {
    const m = re.exec(text);
    if (m) return m;
  }
  return null;
}

// The one sentence for a failure. `raw` stays as it came.
export function presentError(error: unknown): PresentedError {
  const raw = errorMessage(error);
  const out = (kind: FailureKind, params: Params = {}): PresentedError => ({ kind, key: `common.errors.${kind}`, params, raw });
  if (raw === "") return out("other");
  if (firstMatch(NOT_INSTALLED, raw)) return out("notInstalled");
  if (firstMatch(BUSY, raw)) return out("busy");
  if (firstMatch(MODEL_UNAVAILABLE, raw)) return out("modelUnavailable");
  const refused = firstMatch(DOWNLOAD_REFUSED, raw);
  if (refused) return out("downloadRefused", { status: refused[1] });
  if (firstMatch(OFFLINE, raw)) return out("offline");
  if (firstMatch(SIGNED_OUT, raw)) return out("signedOut");
  const status = firstMatch(SERVICE_STATUS, raw);
  if (status) return out("serviceError", { status: status[1] });
  if (AGENT_GENERIC.has(raw)) return out("agentStopped", { line: "" });
  return out("other");
}

export interface AgentLine {
  role?: string;
  content?: string;
  messageType?: string;
}

const ERROR_LINE = /error|failed|failure|denied|refused|unavailable|not found|not exist|no access|not have access|issue with|invalid|exceeded|overloaded|失败|错误|无效/i;

// The agent's own last error line of the current turn: the last line that
// reads as an error in the last assistant or system message after the last
// user message.
export function lastAgentErrorLine(messages: readonly AgentLine[] | null | undefined): string {
  const list = messages ?? [];
  let start = 0;
  for (let i = list.length - 1; i >= 0; i--) {
    if (list[i]?.role === "user") {
      start = i + 1;
      break;
    }
  }
  for (let i = list.length - 1; i >= start; i--) {
    const m = list[i];
    if (m?.role !== "assistant" && m?.role !== "system") continue;
    if (m.messageType === "tool_call" || m.messageType === "tool_use") continue;
    const lines = (m.content ?? "").split("\n").map((l) => l.trim()).filter(Boolean);
    for (let j = lines.length - 1; j >= 0; j--) if (ERROR_LINE.test(lines[j])) return lines[j];
  }
  return "";
}

// The sentence for an agent session's `lastError`, with the agent's own
// last error line when the session only knows that the turn failed.
export function presentAgentError(lastError: string | null | undefined, messages?: readonly AgentLine[] | null): PresentedError | null {
  const raw = (lastError ?? "").trim();
  if (raw === "" || raw === "idle_timeout_auto_stopped") return null;
  const line = AGENT_GENERIC.has(raw) ? lastAgentErrorLine(messages) : "";
  if (line) {
    const fromLine = presentError(line);
    if (fromLine.kind === "modelUnavailable" || fromLine.kind === "offline") return { ...fromLine, raw: `${raw}\n${line}` };
    return { kind: "agentStopped", key: "common.errors.agentStopped", params: { line }, raw: `${raw}\n${line}` };
  }
  if (AGENT_GENERIC.has(raw)) return { kind: "agentStopped", key: "common.errors.agentStopped", params: { line: "" }, raw };
  // A start failure or the agent's own error text says itself what to do.
  return presentError(raw);
}

// The sentence in the page's language. The agent's error line is a text of
// the program or of the agent, translated where the page knows it.
export function errorSentence(p: PresentedError, t: Translate, tb: TranslateBackend = (s) => s): string {
  if (p.kind === "agentStopped") {
    const line = String(p.params.line ?? "");
    return line ? t("common.errors.agentStoppedWithLine", { line: tb(line) }) : t("common.errors.agentStopped");
  }
  if (p.kind === "other") return p.raw ? t("common.errors.otherWithText", { text: tb(p.raw) }) : t("common.errors.other");
  return t(p.key, p.params);
}
