import { describe, expect, it } from "vitest";
import { translate } from "../i18n/translate";
import { translateBackendText } from "../i18n/backendTexts";
import { errorMessage, errorSentence, lastAgentErrorLine, presentAgentError, presentError } from "./errorPresenter";

const t = (locale: string) => (key: string, params?: Record<string, string | number | null | undefined>) =>
  translate(locale, key, params, undefined, (m) => {
    throw new Error(m);
  });
const tb = (locale: string) => (s: string) => translateBackendText(locale, s);

describe("error presenter", () => {
  it.each([
    [
      "the update check without a network",
      new Error('failed to check for updates: Get "https://svc.example/api/version/latest": dial tcp: lookup svc.example: no such host'),
      "offline",
      {},
    ],
    ["a refused connection", 'Post "http://127.0.0.1:9/x": dial tcp 127.0.0.1:9: connect: connection refused', "offline", {}],
    ["a time-out", "context deadline exceeded (Client.Timeout exceeded while awaiting headers)", "offline", {}],
    ["the service's own unreachable text", "无法连接到服务端: timeout", "offline", {}],
    ["the update service answering 404", "update server returned status 404", "serviceError", { status: "404" }],
    [
      "a refused agent download",
      "安装完成但未检测到 claude:\n[managed-install] download returned status 403: forbidden\n[fallback-script] 官方执行失败: curl: (6)",
      "downloadRefused",
      { status: "403" },
    ],
    ["a refused skill download", "下载失败: HTTP 404 (URL: https://raw/x.md)", "downloadRefused", { status: "404" }],
    ["an unavailable chat model", "the model is unavailable", "modelUnavailable", {}],
    ["an unknown agent model", 'API Error: 404 {"type":"error","error":{"type":"not_found_error","message":"model: claude-x"}}', "modelUnavailable", {}],
    ["a missing agent program", "未检测到本地 Codex CLI，请先在 CLI 页面完成安装", "notInstalled", {}],
    ["a second install", "Claude Code 正在安装中", "busy", {}],
    ["signed out", "not logged in", "signedOut", {}],
    ["anything else", "chat session not found", "other", {}],
  ])("%s", (_, error, kind, params) => {
    const p = presentError(error);
    expect(p.kind).toBe(kind);
    expect(p.params).toEqual(params);
    expect(p.raw).toBe(errorMessage(error));
    // Every sentence exists in both languages.
    for (const locale of ["en", "zh"]) expect(errorSentence(p, t(locale), tb(locale))).not.toBe("");
  });

  it("keeps the raw error without a leading Error: and says what to do", () => {
    const p = presentError(new Error("Error: dial tcp 127.0.0.1:1: connect: connection refused"));
    expect(p.raw).toBe("dial tcp 127.0.0.1:1: connect: connection refused");
    expect(errorSentence(p, t("en"))).toBe("Veltrix could not reach the service. Check your internet connection and try again.");
    expect(errorSentence(presentError("the model is unavailable"), t("en"))).toContain("Pick another model");
  });

  it("shows an unknown failure as its own text in the page's language", () => {
    const p = presentError("重启 CC Switch.app 失败: 新进程未在预期时间内启动");
    expect(p.kind).toBe("other");
    expect(errorSentence(p, t("en"), tb("en"))).toBe("Could not restart CC Switch.app: the new copy did not start in time");
    expect(errorSentence(p, t("zh"), tb("zh"))).toBe("重启 CC Switch.app 失败: 新进程未在预期时间内启动");
    expect(errorSentence(presentError(""), t("en"))).toBe(translate("en", "common.errors.other"));
  });
});

describe("an agent session's last error", () => {
  const turn = [
    { role: "user", content: "hello" },
    { role: "assistant", content: "Working on it" },
    { role: "system", content: "API Error: 529 overloaded_error\nretrying failed" },
  ];

  it("names the agent's own last error line when the session only knows the turn failed", () => {
    expect(lastAgentErrorLine(turn)).toBe("retrying failed");
    const p = presentAgentError("the agent could not finish this turn", turn)!;
    expect(p.kind).toBe("agentStopped");
    expect(errorSentence(p, t("en"))).toBe("The agent stopped before finishing this turn: retrying failed");
    expect(p.raw).toBe("the agent could not finish this turn\nretrying failed");
  });

  it("looks only at the current turn and says what to do without a line", () => {
    const earlier = [{ role: "assistant", content: "API Error: old" }, { role: "user", content: "again" }];
    expect(lastAgentErrorLine(earlier)).toBe("");
    const p = presentAgentError("the agent ended before finishing the turn", earlier)!;
    expect(errorSentence(p, t("en"))).toBe("The agent stopped before finishing this turn. Send your message again to retry.");
  });

  it("reads an unavailable model in the agent's line", () => {
    const p = presentAgentError("the agent could not finish this turn", [
      { role: "user", content: "x" },
      { role: "assistant", content: "There's an issue with the selected model (claude-x). It may not exist or you may not have access to it." },
    ])!;
    expect(p.kind).toBe("modelUnavailable");
  });

  it("shows the agent's own error text, and nothing for the idle stop", () => {
    expect(presentAgentError("", [])).toBeNull();
    expect(presentAgentError("idle_timeout_auto_stopped", [])).toBeNull();
    const p = presentAgentError("Codex 启动失败：当前工作目录无效，请切换到存在的目录后重试")!;
    expect(errorSentence(p, t("en"), tb("en"))).toBe(
      "Codex could not start: the working folder does not exist. Choose an existing folder and try again.",
    );
    expect(presentAgentError("未检测到本地 Claude Code CLI，请先在 CLI 页面完成安装")!.kind).toBe("notInstalled");
  });
});
