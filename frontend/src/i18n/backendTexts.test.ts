import { describe, expect, it } from "vitest";
import { BACKEND_TEXTS, hasChinese, translateBackendText, translateBackendTexts } from "./backendTexts";

describe("backend texts in the page's language", () => {
  it.each([
    ["an install phase", "正在安装 Claude", "Installing Claude"],
    ["an install phase with its version", "正在下载 Claude 2.1.347", "Downloading Claude 2.1.347"],
    ["a diagnosis issue", "环境变量中存在旧的 ANTHROPIC_API_KEY，应移除", "An old ANTHROPIC_API_KEY is set in the environment; it should be removed"],
    [
      "a start failure",
      "Claude Code 启动失败：当前工作目录无效，请切换到存在的目录后重试",
      "Claude Code could not start: the working folder does not exist. Choose an existing folder and try again.",
    ],
    [
      "a start failure with the agent's own cause",
      "Codex 启动失败：fork/exec /x/codex: exec format error",
      "Codex could not start: fork/exec /x/codex: exec format error",
    ],
    [
      "a plugin error keeps its cause",
      "安装失败: Error: plugin not found (exit status 1)",
      "Install failed: Error: plugin not found (exit status 1)",
    ],
    [
      "a chain translates every known head",
      "修复配置失败: 获取配置失败: SaaS 模式未配置 API Key",
      "Could not repair the configuration: Could not get the configuration: No API key is set up for the service; sign in first",
    ],
    [
      "a chain with an English cause",
      "读取现有 Codex 配置失败: open /h/.codex/config.toml: permission denied",
      "Could not read the existing Codex configuration: open /h/.codex/config.toml: permission denied",
    ],
    ["a head joined to its cause by the program", "重启 CC Switch.app 失败: 无法停止旧进程", "Could not restart CC Switch.app: the running copy did not stop"],
    [
      "a pattern whose text holds a colon",
      "下载失败: HTTP 404 (URL: https://x/a.md)",
      "Download failed: HTTP 404 (URL: https://x/a.md)",
    ],
    [
      "two placeholders",
      "base_url 配置不匹配，当前: http://a/v1，预期: http://b/v1",
      "base_url does not match: it is http://a/v1, expected http://b/v1",
    ],
    [
      "a path suggestion",
      '需要将 export PATH="/h/.local/bin:$PATH" 添加到 shell 配置文件（如 ~/.zshrc 或 ~/.bashrc）',
      'Add export PATH="/h/.local/bin:$PATH" to your shell configuration file (such as ~/.zshrc or ~/.bashrc)',
    ],
    [
      "install failures, one line per method",
      "所有 Codex 安装方式均失败:\n[managed-install] 当前平台不支持受控 Codex 运行时: linux/arm64\n[fallback-script] 内嵌安装失败: sh: 1: npm: not found\nsecond output line",
      "Every way of installing Codex failed:\n[managed-install] The managed Codex runtime is not available for this platform: linux/arm64\n[fallback-script] The built-in install script failed: sh: 1: npm: not found\nsecond output line",
    ],
    [
      "one install chain's failures inside another's",
      "所有 Codex 安装方式均失败:\n[managed-install] download returned status 500\n[fallback-script] 所有 Codex 安装方式均失败:\n[embedded] 内嵌安装失败: exit status 1",
      "Every way of installing Codex failed:\n[managed-install] download returned status 500\n[fallback-script] Every way of installing Codex failed:\n[embedded] The built-in install script failed: exit status 1",
    ],
    [
      "a view's own English head before the program's text",
      "Failed to install: 安装失败: Error: x (exit status 1)",
      "Failed to install: Install failed: Error: x (exit status 1)",
    ],
    [
      "failures joined by the program",
      "Claude Code 模型同步失败: 写入配置备份失败: disk full; Codex 模型同步失败: 写入 Codex 配置失败: disk full",
      "Syncing the Claude Code models failed: Could not write the configuration backup: disk full; Syncing the Codex models failed: Could not write the Codex configuration: disk full",
    ],
    ["an unknown text stays", "某个未知的错误", "某个未知的错误"],
    ["an unknown head keeps its known cause untranslated", "某个未知的错误: 下载失败", "某个未知的错误: 下载失败"],
    ["an English text stays", "agent session not found", "agent session not found"],
    ["surrounding blanks stay", "  正在安装 Codex\n", "  Installing Codex\n"],
  ])("%s", (_, zh, en) => {
    expect(translateBackendText("en", zh)).toBe(en);
    expect(translateBackendText("zh", zh)).toBe(zh);
  });

  it("leaves every text unchanged for other languages and handles missing texts", () => {
    expect(translateBackendText("fr", "正在安装 Claude")).toBe("正在安装 Claude");
    expect(translateBackendText("en", undefined)).toBe("");
    expect(translateBackendTexts("en", ["settings.json 不存在", "x"])).toEqual(["settings.json does not exist", "x"]);
    expect(translateBackendTexts("en", null)).toEqual([]);
  });

  it("has one entry per text and no Chinese in any English text", () => {
    const seen = new Set<string>();
    for (const e of BACKEND_TEXTS) {
      expect(seen.has(e.zh), e.zh).toBe(false);
      seen.add(e.zh);
      expect(hasChinese(e.en), e.en).toBe(false);
      expect(e.en.split("{}").length, e.zh).toBe(e.zh.split("{}").length);
    }
  });

  it("translates every entry's own text (with sample values) into Chinese-free English", () => {
    for (const e of BACKEND_TEXTS) {
      const sample = e.zh.split("{}").join("x");
      expect(hasChinese(translateBackendText("en", sample)), sample).toBe(false);
    }
  });
});

// ---- the table held against the program's sources ----

// Every C++ source of the program, as text.
const SOURCES = import.meta.glob("../../../src/**/*.{cpp,h}", { query: "?raw", import: "default", eager: true }) as Record<
  string,
  string
>;

interface Literal {
  file: string;
  line: number;
  text: string;
  // The calls the literal stands in, innermost last ("Fail", "fmt::format").
  calls: string[];
}

// The string literals of a C++ source (comments and character literals
// skipped), adjacent literals joined, escapes decoded.
function literals(file: string, src: string): Literal[] {
  const out: Literal[] = [];
  let calls: string[] = [];
  let i = 0;
  let lastEnd = -1;
  const lineAt = (pos: number) => src.slice(0, pos).split("\n").length;
  while (i < src.length) {
    const c = src[i];
    if (src.startsWith("//", i)) {
      const j = src.indexOf("\n", i);
      i = j < 0 ? src.length : j;
      continue;
    }
    if (src.startsWith("/*", i)) {
      i = src.indexOf("*/", i + 2) + 2;
      continue;
    }
    if (c === "'" && !/[A-Za-z0-9]/.test(src[i - 1] ?? "")) {
      let j = i + 1;
      while (src[j] !== "'") j += src[j] === "\\" ? 2 : 1;
      i = j + 1;
      continue;
    }
    if (c === '"' || (c === "R" && src[i + 1] === '"' && !/[A-Za-z0-9_]/.test(src[i - 1] ?? ""))) {
      let text: string;
      let end: number;
      if (c === "R") {
        const open = src.indexOf("(", i);
        const delim = src.slice(i + 2, open);
        end = src.indexOf(")" + delim + '"', open) + delim.length + 2;
        text = src.slice(open + 1, end - delim.length - 2);
      } else {
        let j = i + 1;
        while (src[j] !== '"') j += src[j] === "\\" ? 2 : 1;
        end = j + 1;
        text = src
          .slice(i + 1, j)
          .replace(/\\(["\\nt])/g, (_, e: string) => (e === "n" ? "\n" : e === "t" ? "\t" : e));
      }
      const joined = lastEnd >= 0 && /^\s*$/.test(src.slice(lastEnd, i)) && out.length > 0;
      if (joined) out[out.length - 1].text += text;
      else out.push({ file, line: lineAt(i), text, calls: [...calls] });
      lastEnd = end;
      i = end;
      continue;
    }
    if (c === "(") {
      calls.push(/([\w:.>-]*)\s*$/.exec(src.slice(Math.max(0, i - 80), i))?.[1] ?? "");
    } else if (c === ")") {
      calls.pop();
    } else if (c === ";" || c === "{" || c === "}") {
      calls = [];
    }
    i++;
  }
  return out;
}

// Texts that only go to the logs (stdout, stderr, the log files).
const LOG_CALL = /(?:^|::|->|\.)(Infof|Errorf|Warnf|Logf|logf|log|say|printf|fprintf)$/;

// Chinese texts of the program that never reach the page, and why.
const NOT_SHOWN: Array<{ file: RegExp; text?: string; why: string }> = [
  {
    file: /\/src\/foundation\/userauth\//,
    why: "the local sign-in framework: built but never used by the desktop; its e-mails go to the addressee only",
  },
  { file: /\/src\/app\/run_gui\.cpp$/, text: "日志初始化失败: ", why: "written to standard error before the window exists" },
  { file: /\/src\/foundation\/clientconfig\/clientconfig\.cpp$/, why: "the comment lines written into config.yaml" },
];

// Words the program builds into a table text at run time, with the texts
// they become part of.
const COMPOSED: Record<string, string[]> = {
  // plugin and marketplace commands: "<action>失败: <output> (<error>)"
  "{}失败": ["安装失败", "卸载失败", "启用失败", "禁用失败", "更新失败", "添加失败", "移除失败"],
  "{}失败: {}": ["安装失败", "卸载失败", "启用失败", "禁用失败", "更新失败", "添加失败", "移除失败"],
  "{}失败: {} ({})": ["安装失败", "卸载失败", "启用失败", "禁用失败", "更新失败", "添加失败", "移除失败"],
  '{}失败: {} must not begin with "-"': ["安装失败", "卸载失败", "启用失败", "禁用失败", "更新失败", "添加失败", "移除失败"],
  安装: ["安装失败"],
  卸载: ["卸载失败"],
  启用: ["启用失败"],
  禁用: ["禁用失败"],
  更新: ["更新失败"],
  添加: ["添加失败"],
  移除: ["移除失败"],
  // install scripts: "<script>执行失败: <output>", "<script>安装失败: <output>"
  "{}执行失败: {}": ["内嵌下载执行失败", "内嵌安装执行失败", "官方执行失败"],
  内嵌下载: ["内嵌下载执行失败"],
  内嵌安装: ["内嵌安装执行失败"],
  官方: ["官方执行失败", "官方安装失败"],
  "{}安装失败: {}": ["内嵌安装失败", "官方安装失败"],
  内嵌: ["内嵌安装失败"],
};

// The fixed pieces of a text around its placeholders and the ": " that
// join a head to its cause, without surrounding blanks and colons.
function pieces(text: string): string[] {
  return text
    .split(/\{\}|: /)
    .map((p) => p.replace(/^[\s:：]+|[\s:：]+$/g, ""))
    .filter((p) => p !== "");
}

function shownLiterals(): Literal[] {
  const found: Literal[] = [];
  for (const [file, src] of Object.entries(SOURCES)) {
    for (const lit of literals(file, src)) {
      if (!hasChinese(lit.text)) continue;
      if (lit.calls.some((c) => LOG_CALL.test(c))) continue;
      if (NOT_SHOWN.some((n) => n.file.test(file) && (n.text === undefined || n.text === lit.text))) continue;
      found.push({ ...lit, text: lit.text.replace(/\{[^{}]*\}/g, "{}") });
    }
  }
  return found;
}

describe("the table against the program's sources", () => {
  const keys = new Set(BACKEND_TEXTS.map((e) => e.zh));
  const keyPieces = new Set(BACKEND_TEXTS.flatMap((e) => pieces(e.zh)));
  const shown = shownLiterals();

  it("finds the program's sources and their Chinese texts", () => {
    expect(Object.keys(SOURCES).length).toBeGreaterThan(100);
    expect(shown.length).toBeGreaterThan(200);
  });

  it("has an entry for every Chinese text that can reach the page", () => {
    const missing: string[] = [];
    for (const lit of shown) {
      const composed = COMPOSED[lit.text];
      if (composed) {
        for (const k of composed) if (!keys.has(k)) missing.push(`${lit.file}:${lit.line}: ${JSON.stringify(k)} (built from ${JSON.stringify(lit.text)})`);
        continue;
      }
      for (const p of pieces(lit.text)) {
        if (hasChinese(p) && !keyPieces.has(p)) missing.push(`${lit.file}:${lit.line}: ${JSON.stringify(lit.text)}`);
      }
    }
    expect(missing).toEqual([]);
  });

  it("keeps no composed word the program no longer builds", () => {
    const texts = new Set(shown.map((l) => l.text));
    expect(Object.keys(COMPOSED).filter((w) => !texts.has(w))).toEqual([]);
  });
});
