// The program's own Chinese texts as the page receives them (install
// progress, diagnosis checks, issues and suggestions, verification warnings,
// start failures, plugin, CC Switch and configuration errors, update
// progress), each with its English text. The program keeps its texts as they
// are; the page translates them here: the Chinese page shows a backend text
// unchanged, the English page shows its English text.
//
// A key is the exact text, or a pattern in which "{}" stands for any text
// (the program's own format placeholders). In the English text "{}" takes
// the captured texts in order ("{1}", "{2}", ... name one by position).
// Captured texts are translated in turn, so a pattern may hold another
// known text. Error chains ("head: cause") translate every known head and
// keep the rest as it came (an English head, such as a view's own
// "Failed to install: ", stays); texts of several lines translate line by
// line, and failures joined by "; " one by one.
//
// frontend/src/i18n/backendTexts.test.ts holds this table against the
// program's sources: every Chinese text there that can reach the page must
// have an entry.

export interface BackendText {
  zh: string;
  en: string;
}

export const BACKEND_TEXTS: readonly BackendText[] = [
  // ---- installing Claude Code and the Codex CLI: progress ----
  { zh: "正在获取 Claude 安装信息", en: "Getting the Claude install information" },
  { zh: "已获取 Claude 安装清单", en: "Received the Claude install manifest" },
  { zh: "正在下载 Claude {}", en: "Downloading Claude {}" },
  { zh: "正在安装 Claude", en: "Installing Claude" },
  { zh: "正在验证 Claude 安装", en: "Verifying the Claude installation" },
  { zh: "Claude 安装完成", en: "Claude is installed" },
  { zh: "正在获取 Codex 版本信息", en: "Getting the Codex version information" },
  { zh: "已获取 Codex 安装清单", en: "Received the Codex install manifest" },
  { zh: "正在下载 Codex {}", en: "Downloading Codex {}" },
  { zh: "正在安装 Codex", en: "Installing Codex" },
  { zh: "正在验证 Codex 安装", en: "Verifying the Codex installation" },
  { zh: "Codex 安装完成", en: "Codex is installed" },
  { zh: "托管安装失败，正在切换脚本安装", en: "The managed install failed; trying the install script instead" },

  // ---- installing: failures ----
  { zh: "Claude Code 正在安装中", en: "Claude Code is already being installed" },
  { zh: "Codex 正在安装中", en: "Codex is already being installed" },
  { zh: "未配置服务地址", en: "No service address is configured" },
  { zh: "缺少 Claude 下载地址", en: "The service gave no Claude download address" },
  { zh: "Claude 可执行文件名无效: {}", en: "Invalid Claude executable name: {}" },
  { zh: "Claude 安装清单缺少 sha256 校验值", en: "The Claude install manifest has no sha256 checksum" },
  { zh: "安装完成但未检测到 claude", en: "The installation finished, but claude was not found" },
  { zh: "安装完成但未检测到 claude:\n{}", en: "The installation finished, but claude was not found:\n{}" },
  { zh: "安装完成但未检测到 codex", en: "The installation finished, but codex was not found" },
  { zh: "所有 Codex 安装方式均失败:\n{}", en: "Every way of installing Codex failed:\n{}" },
  { zh: "[{}] 命令成功但未检测到 {}", en: "[{}] The command succeeded, but {} was not found" },
  // One line per failed install method: "[method] what failed".
  { zh: "[{}] {}", en: "[{}] {}" },
  { zh: "内嵌下载执行失败", en: "The built-in download script failed" },
  { zh: "内嵌安装执行失败", en: "The built-in install script failed" },
  { zh: "官方执行失败", en: "The official install script failed" },
  { zh: "内嵌安装失败", en: "The built-in install script failed" },
  { zh: "官方安装失败", en: "The official install script failed" },
  { zh: "写入内嵌下载脚本失败: {}", en: "Could not write the built-in download script: {}" },
  { zh: "写入内嵌安装脚本失败: {}", en: "Could not write the built-in install script: {}" },
  { zh: "写入 Codex 内嵌安装脚本失败: {}", en: "Could not write the built-in Codex install script: {}" },
  { zh: "官方脚本下载失败: {} ({})", en: "Could not download the official install script: {} ({})" },
  { zh: "Codex 官方脚本下载失败: {}", en: "Could not download the official Codex install script: {}" },
  { zh: "读取官方脚本失败: {}", en: "Could not read the official install script: {}" },
  { zh: "官方脚本内容无效", en: "The official install script is not valid" },
  { zh: "Codex 官方脚本内容无效", en: "The official Codex install script is not valid" },
  { zh: "当前平台不支持受控 Codex 运行时: {}/{}", en: "The managed Codex runtime is not available for this platform: {}/{}" },
  { zh: "无法解析 Codex 版本", en: "Could not read the Codex version" },
  { zh: "Codex 安装包缺少文件: {}", en: "The Codex package is missing a file: {}" },
  { zh: "读取 downloads 目录失败: {}", en: "Could not read the downloads folder: {}" },
  { zh: "downloads 目录中未找到 claude 二进制文件", en: "No claude executable was found in the downloads folder" },
  { zh: "创建目标目录失败: {}", en: "Could not create the target folder: {}" },
  { zh: "等待下载文件就绪失败", en: "The downloaded file did not become ready" },
  { zh: "等待文件就绪超时", en: "Timed out waiting for the file to become ready" },
  { zh: "等待文件就绪超时: {}", en: "Timed out waiting for the file to become ready: {}" },
  { zh: "文件暂不可读", en: "The file cannot be read yet" },
  { zh: "替换目标文件失败", en: "Could not replace the target file" },
  { zh: "替换目标文件超时", en: "Timed out replacing the target file" },
  { zh: "删除文件超时", en: "Timed out removing the file" },
  { zh: "打开源文件失败", en: "Could not open the source file" },
  { zh: "创建临时文件失败", en: "Could not create a temporary file" },
  { zh: "复制文件失败", en: "Could not copy the file" },
  { zh: "刷新文件失败", en: "Could not flush the file to disk" },

  // ---- Claude Code configuration and backups ----
  { zh: "获取配置失败", en: "Could not get the configuration" },
  { zh: "修复配置失败", en: "Could not repair the configuration" },
  { zh: "SaaS 模式未配置 API Key", en: "No API key is set up for the service; sign in first" },
  { zh: "读取配置备份失败", en: "Could not read the configuration backup" },
  { zh: "创建配置备份目录失败", en: "Could not create the configuration backup folder" },
  { zh: "读取现有配置失败", en: "Could not read the existing configuration" },
  { zh: "写入配置备份失败", en: "Could not write the configuration backup" },
  { zh: "写入配置备份元数据失败", en: "Could not write the configuration backup's details" },
  { zh: "无法创建目录", en: "Could not create the folder" },
  { zh: "未找到可恢复的原始配置备份", en: "No backup of the original configuration to restore was found" },
  { zh: "读取原始配置备份失败", en: "Could not read the backup of the original configuration" },
  { zh: "读取原始配置内容失败", en: "Could not read the original configuration's content" },
  { zh: "创建配置目录失败", en: "Could not create the configuration folder" },
  { zh: "恢复原始配置失败", en: "Could not restore the original configuration" },
  { zh: "移除 Veltrix 创建的配置文件失败", en: "Could not remove the configuration file Veltrix created" },
  { zh: "清理配置备份失败", en: "Could not remove the configuration backup" },
  { zh: "读取现有 Claude 配置失败", en: "Could not read the existing Claude configuration" },
  { zh: "无法获取预期配置", en: "Could not determine the expected configuration" },
  { zh: "Claude Code 配置失败", en: "Configuring Claude Code failed" },
  { zh: "Codex 配置失败", en: "Configuring Codex failed" },
  { zh: "{} 模型同步失败", en: "Syncing the {} models failed" },

  // ---- verification warnings ----
  { zh: "环境变量 ANTHROPIC_BASE_URL 覆盖了 settings.json 配置", en: "The environment variable ANTHROPIC_BASE_URL overrides settings.json" },
  { zh: "环境变量 ANTHROPIC_AUTH_TOKEN 覆盖了 settings.json 配置", en: "The environment variable ANTHROPIC_AUTH_TOKEN overrides settings.json" },
  { zh: "settings.json 不存在", en: "settings.json does not exist" },
  { zh: "settings.json 格式错误", en: "settings.json is not valid" },
  { zh: "settings.json 中未配置 env", en: "settings.json has no env settings" },
  { zh: "无法获取预期 Codex 配置", en: "Could not determine the expected Codex configuration" },
  { zh: "config.toml 不存在", en: "config.toml does not exist" },
  { zh: "model_provider 不是 veltrix", en: "model_provider is not veltrix" },
  { zh: "Codex 配置与当前 Veltrix 目标不一致", en: "The Codex configuration does not match the current Veltrix target" },

  // ---- diagnosis: detection lines, issues and suggestions ----
  { zh: "✓ claude 命令可用: {}", en: "✓ claude command available: {}" },
  { zh: "✓ claude 命令可用 (via shell): {}", en: "✓ claude command available (via shell): {}" },
  { zh: "✓ codex 命令可用: {}", en: "✓ codex command available: {}" },
  { zh: "✓ ANTHROPIC_BASE_URL 配置正确", en: "✓ ANTHROPIC_BASE_URL is set correctly" },
  { zh: "✓ ANTHROPIC_AUTH_TOKEN 配置正确", en: "✓ ANTHROPIC_AUTH_TOKEN is set correctly" },
  {
    zh: "claude 命令不在系统 PATH 中，但在 {} 找到了可执行文件",
    en: "The claude command is not on the system PATH, but an executable was found in {}",
  },
  {
    zh: '需要将 export PATH="{}:$PATH" 添加到 shell 配置文件（如 ~/.zshrc 或 ~/.bashrc）',
    en: 'Add export PATH="{}:$PATH" to your shell configuration file (such as ~/.zshrc or ~/.bashrc)',
  },
  { zh: "未找到 claude 可执行文件，Claude Code 未安装", en: "No claude executable was found: Claude Code is not installed" },
  { zh: "请先通过首页安装 Claude Code", en: "Install Claude Code from the dashboard first" },
  { zh: "未找到 codex 可执行文件，Codex 未安装", en: "No codex executable was found: Codex is not installed" },
  { zh: "请先通过首页安装 Codex", en: "Install Codex from the dashboard first" },
  { zh: "环境变量中存在旧的 ANTHROPIC_API_KEY，应移除", en: "An old ANTHROPIC_API_KEY is set in the environment; it should be removed" },
  { zh: "运行 unset ANTHROPIC_API_KEY 清除旧环境变量", en: "Run unset ANTHROPIC_API_KEY to clear the old environment variable" },
  { zh: "settings.json 不存在或无法读取", en: "settings.json does not exist or cannot be read" },
  { zh: "通过一键配置功能生成 settings.json", en: "Use one-click setup to create settings.json" },
  { zh: "settings.json 格式错误: {}", en: "settings.json is not valid: {}" },
  { zh: "settings.json 格式异常，建议重新配置", en: "settings.json is malformed; set it up again" },
  { zh: "settings.json 中未配置 env 字段", en: "settings.json has no env field" },
  { zh: "通过一键配置功能设置 env 环境变量", en: "Use one-click setup to set the env variables" },
  { zh: "settings.json 中未配置 ANTHROPIC_BASE_URL", en: "settings.json does not set ANTHROPIC_BASE_URL" },
  { zh: "通过一键配置功能设置代理地址", en: "Use one-click setup to set the proxy address" },
  { zh: "settings.json 中未配置 ANTHROPIC_AUTH_TOKEN", en: "settings.json does not set ANTHROPIC_AUTH_TOKEN" },
  { zh: "通过一键配置功能设置 ANTHROPIC_AUTH_TOKEN", en: "Use one-click setup to set ANTHROPIC_AUTH_TOKEN" },
  {
    zh: "settings.json 中存在 ANTHROPIC_API_KEY，与 ANTHROPIC_AUTH_TOKEN 冲突，需移除",
    en: "settings.json sets ANTHROPIC_API_KEY, which conflicts with ANTHROPIC_AUTH_TOKEN; it must be removed",
  },
  { zh: "使用一键修复清除 ANTHROPIC_API_KEY 配置", en: "Use Auto Repair to remove the ANTHROPIC_API_KEY setting" },
  {
    zh: "Shell 配置文件中发现 ANTHROPIC_* 环境变量，可能覆盖 settings.json 配置",
    en: "Shell configuration files set ANTHROPIC_* variables, which may override settings.json",
  },
  { zh: "编辑对应文件，删除或注释掉 ANTHROPIC_* 相关行", en: "Edit those files and delete or comment out the ANTHROPIC_* lines" },
  { zh: "ANTHROPIC_BASE_URL 配置不匹配，当前: {}，预期: {}", en: "ANTHROPIC_BASE_URL does not match: it is {}, expected {}" },
  { zh: "点击一键修复更新代理地址", en: "Click Auto Repair to update the proxy address" },
  { zh: "ANTHROPIC_AUTH_TOKEN 配置不匹配", en: "ANTHROPIC_AUTH_TOKEN does not match" },
  { zh: "点击一键修复更新 API Key", en: "Click Auto Repair to update the API key" },
  { zh: "存在旧的 ANTHROPIC_API_KEY 配置，应移除", en: "An old ANTHROPIC_API_KEY setting exists; it should be removed" },
  { zh: "点击一键修复清除旧配置", en: "Click Auto Repair to remove the old setting" },
  { zh: "model_provider 当前不是 veltrix", en: "model_provider is currently not veltrix" },
  { zh: "通过一键配置功能恢复 Veltrix 托管配置", en: "Use one-click setup to restore the Veltrix managed configuration" },
  { zh: "config.toml 中未配置 model_provider", en: "config.toml does not set model_provider" },
  { zh: '通过一键配置功能设置 model_provider = "veltrix"', en: 'Use one-click setup to set model_provider = "veltrix"' },
  { zh: "base_url 配置不匹配，当前: {}，预期: {}", en: "base_url does not match: it is {}, expected {}" },
  { zh: "点击一键修复更新 Codex 代理地址", en: "Click Auto Repair to update the Codex proxy address" },
  { zh: "config.toml 中未配置 base_url", en: "config.toml does not set base_url" },
  { zh: "通过一键配置功能设置 Codex 代理地址", en: "Use one-click setup to set the Codex proxy address" },
  { zh: "config.toml 中未配置 experimental_bearer_token", en: "config.toml does not set experimental_bearer_token" },
  { zh: "通过一键配置功能设置 Codex API Key", en: "Use one-click setup to set the Codex API key" },
  { zh: "config.toml 不存在或无法读取", en: "config.toml does not exist or cannot be read" },
  { zh: "通过一键配置功能生成 config.toml", en: "Use one-click setup to create config.toml" },

  // ---- Codex configuration, backups and the model catalogue ----
  { zh: "获取 Codex 配置失败", en: "Could not get the Codex configuration" },
  { zh: "读取 Codex 配置失败", en: "Could not read the Codex configuration" },
  { zh: "写入 Codex 配置失败", en: "Could not write the Codex configuration" },
  { zh: "读取现有 Codex 配置失败", en: "Could not read the existing Codex configuration" },
  { zh: "读取 Codex 备份状态失败", en: "Could not read the state of the Codex backup" },
  { zh: "移除 Codex 配置失败", en: "Could not remove the Codex configuration" },
  { zh: "读取 Codex 配置备份失败", en: "Could not read the Codex configuration backup" },
  { zh: "创建 Codex 配置备份目录失败", en: "Could not create the Codex configuration backup folder" },
  { zh: "写入 Codex 配置备份失败", en: "Could not write the Codex configuration backup" },
  { zh: "写入 Codex 配置备份元数据失败", en: "Could not write the Codex configuration backup's details" },
  { zh: "创建 Codex 配置目录失败", en: "Could not create the Codex configuration folder" },
  { zh: "未找到可恢复的 Codex 原始配置备份", en: "No backup of the original Codex configuration to restore was found" },
  { zh: "读取 Codex 原始配置备份失败", en: "Could not read the backup of the original Codex configuration" },
  { zh: "读取 Codex 原始配置内容失败", en: "Could not read the original Codex configuration's content" },
  { zh: "恢复 Codex 原始配置失败", en: "Could not restore the original Codex configuration" },
  { zh: "移除 Veltrix 创建的 Codex 配置文件失败", en: "Could not remove the Codex configuration file Veltrix created" },
  { zh: "清理 Codex 配置备份失败", en: "Could not remove the Codex configuration backup" },
  { zh: "Codex 可用模型列表为空", en: "The list of available Codex models is empty" },
  { zh: "解析内置 Codex 模型目录失败", en: "Could not read the built-in Codex model catalogue" },
  { zh: "内置 Codex 模型目录为空", en: "The built-in Codex model catalogue is empty" },
  { zh: "创建 Codex 模型目录失败", en: "Could not create the Codex model catalogue" },
  { zh: "写入 Codex 模型目录失败", en: "Could not write the Codex model catalogue" },
  { zh: "清理 Codex 模型目录失败", en: "Could not remove the Codex model catalogue" },

  // ---- CC Switch ----
  { zh: "cc-switch 未安装", en: "cc-switch is not installed" },
  { zh: "重启 CC Switch.app 失败", en: "Could not restart CC Switch.app" },
  { zh: "无法停止旧进程", en: "the running copy did not stop" },
  { zh: "新进程未在预期时间内启动", en: "the new copy did not start in time" },
  { zh: "无法打开 cc-switch 数据库", en: "Could not open the cc-switch database" },
  { zh: "无法读取当前 provider", en: "Could not read the current provider" },
  { zh: "无法查询 provider", en: "Could not look up the provider" },
  { zh: "无法更新 provider", en: "Could not update the provider" },
  { zh: "无法创建 provider", en: "Could not create the provider" },
  { zh: "无法回滚当前 provider", en: "Could not roll back the current provider" },
  { zh: "无法恢复原 provider", en: "Could not restore the previous provider" },
  { zh: "无法重置当前 provider", en: "Could not reset the current provider" },
  { zh: "无法激活 provider", en: "Could not activate the provider" },
  { zh: "无法读取 cc-switch settings.json", en: "Could not read the cc-switch settings.json" },
  { zh: "无法解析 cc-switch settings.json", en: "Could not parse the cc-switch settings.json" },
  { zh: "无法创建 cc-switch 配置目录", en: "Could not create the cc-switch configuration folder" },
  { zh: "无法写入 cc-switch settings.json", en: "Could not write the cc-switch settings.json" },
  {
    zh: "写入 cc-switch settings.json 失败，已回滚数据库状态",
    en: "Could not write the cc-switch settings.json; the database was rolled back",
  },
  {
    zh: "写入 cc-switch settings.json 失败，且无法回滚数据库状态",
    en: "Could not write the cc-switch settings.json, and the database could not be rolled back",
  },

  // ---- starting an agent session ----
  { zh: "未检测到本地 Claude Code CLI，请先在 CLI 页面完成安装", en: "Claude Code is not installed on this computer. Install it on the CLI page first." },
  { zh: "未检测到本地 Codex CLI，请先在 CLI 页面完成安装", en: "The Codex CLI is not installed on this computer. Install it on the CLI page first." },
  {
    zh: "{} 启动失败：未找到可执行文件，请先在 CLI 页面完成安装",
    en: "{} could not start: its program was not found. Install it on the CLI page first.",
  },
  {
    zh: "{} 启动失败：可执行文件没有执行权限，请检查本地安装目录权限",
    en: "{} could not start: its program may not be run. Check the permissions of its install folder.",
  },
  {
    zh: "{} 启动失败：当前工作目录无效，请切换到存在的目录后重试",
    en: "{} could not start: the working folder does not exist. Choose an existing folder and try again.",
  },
  { zh: "{} 启动失败：{}", en: "{} could not start: {}" },

  // ---- extensions: skills, agents, commands, MCP servers, repositories ----
  { zh: "下载失败", en: "Download failed" },
  { zh: "下载失败: HTTP {}", en: "Download failed: HTTP {}" },
  { zh: "下载失败: HTTP {} (URL: {})", en: "Download failed: HTTP {} (URL: {})" },
  { zh: "安装失败: SKILL.md 不存在 (前缀: {})", en: "Install failed: SKILL.md does not exist (prefix: {})" },
  { zh: "技能信息不完整: owner={}, name={}, branch={}", en: "The skill's details are incomplete: owner={}, name={}, branch={}" },
  {
    zh: "Agent 信息不完整: owner={}, name={}, branch={}, path={}",
    en: "The agent's details are incomplete: owner={}, name={}, branch={}, path={}",
  },
  { zh: "无法找到仓库根目录", en: "Could not find the repository's root folder" },
  { zh: "仓库已存在: {}/{}", en: "The repository already exists: {}/{}" },
  { zh: "Registry 已存在: {}", en: "The registry already exists: {}" },
  { zh: "该 MCP 服务器没有 npm 包，请手动配置", en: "This MCP server has no npm package; configure it by hand" },
  { zh: "无效的 Agent URL", en: "Invalid agent URL" },
  { zh: "无效的 Command URL", en: "Invalid command URL" },

  // ---- Claude Code plugins and marketplaces: "<action>失败: <output>" ----
  { zh: "安装失败", en: "Install failed" },
  { zh: "卸载失败", en: "Uninstall failed" },
  { zh: "启用失败", en: "Enable failed" },
  { zh: "禁用失败", en: "Disable failed" },
  { zh: "更新失败", en: "Update failed" },
  { zh: "添加失败", en: "Add failed" },
  { zh: "移除失败", en: "Remove failed" },

  // ---- the application's own update ----
  { zh: "正在下载更新...", en: "Downloading the update..." },
  { zh: "正在下载更新包...", en: "Downloading the update package..." },
  { zh: "正在准备更新...", en: "Preparing the update..." },
  { zh: "正在备份当前版本...", en: "Backing up the current version..." },
  { zh: "正在安装新版本...", en: "Installing the new version..." },
  { zh: "正在验证安装...", en: "Verifying the installation..." },
  { zh: "更新完成", en: "Update complete" },
  { zh: "更新完成，准备重启...", en: "Update complete, restarting..." },
  { zh: "新版本不存在", en: "The new version was not found" },
  { zh: "新版本签名验证失败", en: "The new version's signature is not valid" },
  { zh: "新版本不可安装", en: "The new version cannot be installed" },
  { zh: "不是安装目录中的程序: {}", en: "This program does not run from an installed copy: {}" },
  { zh: "更新助手不存在", en: "The update helper is missing" },
  { zh: "更新脚本不存在", en: "The update script is missing" },

  // ---- status-line field descriptions ----
  { zh: "当前使用的模型名称", en: "The name of the model in use" },
  { zh: "当前活跃的供应商", en: "The active provider" },
  { zh: "供应商健康状态", en: "The provider's health" },
  { zh: "上下文窗口使用率", en: "How much of the context window is used" },
  { zh: "当前会话费用", en: "The cost of the current session" },
  { zh: "今日请求数", en: "Requests today" },
  { zh: "今日 Token 用量", en: "Tokens used today" },
  { zh: "请求成功率", en: "Request success rate" },
  { zh: "平均延迟", en: "Average latency" },
  { zh: "当前工作目录", en: "The current working folder" },
  { zh: "当前 Git 分支", en: "The current Git branch" },

  // ---- service mode ----
  { zh: "本地模式已废弃，仅支持 saas 模式", en: "The local mode is no longer available; only the service mode is supported" },

  // ---- the page's own Chinese refusals (extensions view) ----
  { zh: "当前推荐包没有可安装内容。", en: "This pack has nothing to install." },
  { zh: "{} 当前仅支持安装到 Claude。", en: "{} can only be installed to Claude." },
  { zh: "当前运行时暂不支持该 {} 安装。", en: "The current runtime does not support installing this {}." },
];

// ---- matching ----

interface Compiled {
  entry: BackendText;
  re: RegExp;
  literal: number;
}

const PLACEHOLDER = "{}";

function escapeRe(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

function compile(entry: BackendText): Compiled {
  const parts = entry.zh.split(PLACEHOLDER);
  // A placeholder stays within one line unless the pattern itself spans lines.
  const any = entry.zh.includes("\n") ? "([\\s\\S]*?)" : "([^\\n]*?)";
  return { entry, re: new RegExp("^" + parts.map(escapeRe).join(any) + "$"), literal: parts.join("").length };
}

const exact = new Map<string, string>();
const patterns: Compiled[] = [];
for (const e of BACKEND_TEXTS) {
  if (e.zh.includes(PLACEHOLDER)) patterns.push(compile(e));
  else exact.set(e.zh, e.en);
}
// The most specific pattern (the most fixed text) wins.
patterns.sort((a, b) => b.literal - a.literal);

const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/;

export function hasChinese(text: string): boolean {
  return CJK.test(text);
}

function fill(en: string, captured: string[]): string {
  let next = 0;
  return en.replace(/\{(\d*)\}/g, (_, n: string) => {
    const i = n === "" ? next++ : Number(n) - 1;
    return captured[i] ?? "";
  });
}

// The English text of one whole text, or undefined when no entry matches it.
function whole(text: string): string | undefined {
  const hit = exact.get(text);
  if (hit !== undefined) return hit;
  for (const p of patterns) {
    const m = p.re.exec(text);
    if (m) return fill(p.entry.en, m.slice(1).map(toEnglish));
  }
  return undefined;
}

function toEnglish(text: string): string {
  if (!hasChinese(text)) return text;
  const lead = text.length - text.trimStart().length;
  const trail = text.length - text.trimEnd().length;
  if (lead || trail) return text.slice(0, lead) + toEnglish(text.trim()) + text.slice(text.length - trail);
  const w = whole(text);
  if (w !== undefined) return w;
  // A list's head on its own line ("…失败:" before the failures, as when
  // one install chain reports another's): the head of the "…:\n{}" text.
  if (text.endsWith(":") && !text.includes("\n")) {
    const head = whole(text + "\n");
    if (head !== undefined && head.endsWith("\n")) return head.slice(0, -1);
  }
  if (text.includes("\n")) return text.split("\n").map(toEnglish).join("\n");
  // Failures the program joins with "; " (one per agent).
  if (text.includes("; ")) return text.split("; ").map(toEnglish).join("; ");
  // An error chain: the first head that is known or already English (a
  // view's own "Failed to install: " before the program's text), then its
  // cause.
  for (let at = text.indexOf(": "); at > 0; at = text.indexOf(": ", at + 1)) {
    const head = text.slice(0, at);
    const known = hasChinese(head) ? whole(head) : head;
    if (known !== undefined) return known + ": " + toEnglish(text.slice(at + 2));
  }
  return text;
}

// A text of the program as the page shows it in `locale`: the English page
// shows its English text, every other page (Chinese) the text unchanged.
// Texts without a known entry stay as they came.
export function translateBackendText(locale: string, text: string | null | undefined): string {
  const t = text ?? "";
  return locale === "en" ? toEnglish(t) : t;
}

// The same for a list (diagnosis issues, suggestions, warnings).
export function translateBackendTexts(locale: string, texts: readonly string[] | null | undefined): string[] {
  return (texts ?? []).map((t) => translateBackendText(locale, t));
}
