// Slash commands the runtime answers by itself, before the input reaches the
// agent: "/help", "/status", "/model", and a refusal for commands this
// proxy cannot serve.
#include "base/gojson.h"
#include "base/gotime.h"
#include "base/strings.h"
#include "foundation/applog/applog.h"
#include "remote/runtime/catalog.h"
#include "remote/runtime/custom_commands.h"
#include "remote/runtime/service.h"

namespace veltrix::remote {

// Splits typed text into a lower-cased command name and its arguments, which keep their case: "
// /Model Opus x" gives the name "model" and the arguments "Opus" and "x". Text that does not start
// with a slash leaves ok unset.
slashCommandInvocation parseSlashCommandInvocation(std::string_view text) {
  slashCommandInvocation inv;
  std::string_view t = strings::TrimSpace(text);
  if (t.empty() || t[0] != '/') return inv;
  std::vector<std::string> words = strings::Fields(t);
  if (words.empty()) return inv;
  std::string name = words[0].substr(1);
  // A slash standing alone, as in "/ help", names no command.
  if (name.empty()) return inv;
  inv.ok = true;
  inv.name = strings::ToLower(name);
  inv.args.assign(words.begin() + 1, words.end());
  return inv;
}

// Tells a deliberate choice of the default model from an unknown name, since both can reach the
// caller as an empty mapped model.
bool isDefaultModelArgument(std::string_view text) {
  std::string t = strings::ToLower(strings::TrimSpace(text));
  return t.empty() || t == "auto" || t == "default";
}

// Blank values are shown as "-" or "default", while a blank sandbox mode drops its whole line. The
// values are read one after another and not under one lock, so a change in between can show up in
// part of the text.
std::string Service::buildLocalStatusMessage(std::string_view sid) {
  std::string dir = getCurrentDir();
  std::string model = getCurrentModel();
  std::string perm = getCurrentPermissionMode();
  std::string sandbox(strings::TrimSpace(getCurrentSandboxMode()));
  bool isRunning = false;
  {
    base::MutexLock lock(mu_);
    isRunning = running_;
  }
  bool busy = getThinking();
  return fmt::format("Session: {}\nDirectory: {}\nModel: {}\nPermission: {}{}\nConnected: {}\nThinking: {}", sid,
                     strings::TrimSpace(dir).empty() ? "-" : dir, strings::TrimSpace(model).empty() ? "default" : model,
                     strings::TrimSpace(perm).empty() ? "default" : perm,
                     sandbox.empty() ? std::string() : "\nSandbox: " + sandbox, isRunning ? "true" : "false",
                     busy ? "true" : "false");
}

// Records the typed command and its answer as one batch, the input first. Blank text gets no
// record, and without a usable pusher the call succeeds and records nothing.
Result<void> Service::pushLocalCommandHistory(std::string_view sid, std::string_view input, std::string_view answer,
                                              const localHistoryPusher* pusher) {
  if (pusher == nullptr || !*pusher) return {};
  std::vector<protocol::SessionHistoryMessage> batch;
  std::string typed(strings::TrimSpace(input));
  if (!typed.empty()) {
    protocol::SessionHistoryMessage m;
    // The "input:" and "system:" prefixes keep the two IDs apart even if both clock readings are
    // equal.
    m.SourceID = "input:" + std::to_string(gotime::UnixNano(gotime::Now()));
    m.SourceKind = "client-input";
    m.Role = "user";
    m.Content = typed;
    m.MessageType = "command_input";
    m.Timestamp = gotime::NowUnixMilli();
    batch.push_back(std::move(m));
  }
  if (!strings::TrimSpace(answer).empty()) {
    protocol::SessionHistoryMessage m;
    m.SourceID = "system:" + std::to_string(gotime::UnixNano(gotime::Now()));
    m.SourceKind = "local-command";
    m.Role = "system";
    m.Content = std::string(answer);
    m.MessageType = "text";
    m.Timestamp = gotime::NowUnixMilli();
    batch.push_back(std::move(m));
  }
  return (*pusher)(sid, "", batch);
}

// Wraps the text in a JSON object and sends it as an ordinary text message: "hi" becomes
// {"content":"hi","type":"system"}. The writer handles the escaping, so the text may hold quotes
// and line breaks.
Result<void> Service::sendSyntheticSystemEvent(std::string_view sid, std::string_view text) {
  gojson::Writer w;
  w.BeginObject().Field("content", text).Field("type", "system").EndObject();
  auto line = w.Finish();
  if (!line) return tl::unexpected<Error>(line.error());
  protocol::TextPayload payload;
  payload.Data = std::move(*line);
  payload.Thinking = false;
  return writeJSON(protocol::kTypeText, sid, std::move(payload));
}

Result<void> Service::answerLocalCommand(std::string_view sid, std::string_view input, std::string_view answer,
                                         const localHistoryPusher* pusher) {
  // The history comes first, so when that push fails the error is returned and the answer is not
  // sent.
  TRYV(pushLocalCommandHistory(sid, input, answer, pusher));
  return sendSyntheticSystemEvent(sid, answer);
}

// Without an argument this lists the models, with an unknown one it refuses, and with a usable one
// it restarts the command on that model. Only the first argument is read.
Result<void> Service::handleLocalModelSlashCommand(std::string_view sid, std::string_view input,
                                                   const std::vector<std::string>& args,
                                                   const localHistoryPusher* pusher, std::string_view kind) {
  std::vector<std::string> models = {"default"};
  for (auto& m : supportedModelsForRuntime(kind)) models.push_back(m);

  if (args.empty()) {
    std::string current(strings::TrimSpace(getCurrentModel()));
    std::string answer = "Current model: " + (current.empty() ? std::string("default") : getCurrentModel()) +
                         "\nAvailable models:\n- " + strings::Join(models, "\n- ");
    return answerLocalCommand(sid, input, answer, pusher);
  }
  const std::string& argument = args[0];
  std::string mapped = normalizeLocalModelArgumentForRuntime(kind, argument);
  // An empty mapping is an error only if the user did not ask for the default: "/model auto" with
  // an empty mapping goes on to the restart, any other unmapped name is refused.
  if (mapped.empty() && !isDefaultModelArgument(argument)) {
    std::string answer = fmt::format("Unsupported model `{}`. Available values: {}", argument, strings::Join(models, ", "));
    return answerLocalCommand(sid, input, answer, pusher);
  }
  std::string answer =
      "Switching model to " + (mapped.empty() ? std::string("default") : mapped) + ". Reconnecting the current session...";
  // The answer goes out before the restart. If it fails, the restart is not attempted and the
  // current model stays.
  TRYV(answerLocalCommand(sid, input, answer, pusher));
  TRYV(restartCommand(sid, "", mapped, true, true, "", ""));
  return sendKeepalive(sid);
}

// Decides whether a slash command is answered here or left to the agent; an outcome with handled
// unset means the text was not consumed. For Codex the order is help, then the CLI's own commands,
// then custom ones, so a custom command cannot replace a native one. Other runtimes have a fixed
// set of names, and an unknown name stays unhandled.
localCommandOutcome Service::handleLocalSlashCommand(std::string_view sid, std::string_view input,
                                                     const localHistoryPusher* pusher) {
  localCommandOutcome out;
  slashCommandInvocation inv = parseSlashCommandInvocation(input);
  if (!inv.ok) return out;
  const std::string kind = getRuntime();
  std::string typed(strings::TrimSpace(input));
  if (kind == kRuntimeCodex) {
    if (inv.name == "help") {
      out.handled = true;
      out.result = answerLocalCommand(sid, typed, buildLocalHelpMessageForRuntime(kind), pusher);
      return out;
    }
    // The Codex CLI's own commands reach it unchanged.
    for (const auto& native : codexNativeSlashCommands()) {
      // inv.name is already lower-cased, so the native name has to be lowered too for the
      // comparison to match.
      if (strings::ToLower(native.Name) == inv.name) return out;
    }
    auto [handled, result] = handleCodexCustomSlashCommand(sid, typed, inv.name, inv.args);
    out.handled = handled;
    out.result = std::move(result);
    return out;
  }
  if (inv.name == "help") {
    out.handled = true;
    out.result = answerLocalCommand(sid, typed, buildLocalHelpMessageForRuntime(kind), pusher);
  } else if (inv.name == "status") {
    out.handled = true;
    out.result = answerLocalCommand(sid, typed, buildLocalStatusMessage(sid), pusher);
  } else if (inv.name == "model") {
    out.handled = true;
    out.result = handleLocalModelSlashCommand(sid, typed, inv.args, pusher, kind);
  } else if (inv.name == "mcp" || inv.name == "login" || inv.name == "logout" || inv.name == "config" ||
             inv.name == "resume") {
    out.handled = true;
    out.result = answerLocalCommand(
        sid, typed,
        fmt::format("`/{}` is not supported in the mobile remote proxy yet. Use the desktop app or Claude CLI for this "
                    "command.",
                    inv.name),
        pusher);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Codex custom commands

std::pair<bool, Result<void>> Service::handleCodexCustomSlashCommand(std::string_view sid, std::string_view input,
                                                                   std::string_view name,
                                                                   const std::vector<std::string>& args) {
  // Expands a custom command into its prompt and gives that to the agent as a user message. A
  // failed lookup returns an error with the handled flag false, so the caller has to look at both
  // values.
  auto found = resolveCustomSlashCommand(kRuntimeCodex, getCurrentDir(), name);
  if (!found) return {false, Fail(found.error())};
  if (!*found) return {false, {}};
  std::string prompt = renderCustomSlashCommandPrompt((*found)->Prompt, args);
  // A prompt that renders to nothing counts as handled, but nothing is written and no turn begins.
  if (prompt.empty()) return {true, {}};
  // The alias links the expanded prompt to the line the user typed. It is recorded before the
  // write, so it already exists when the agent starts to react to the prompt.
  recordCodexInputAlias(prompt, input);
  if (auto w = writeUserMessage(prompt); !w) return {true, Fail(w.error())};
  applog::Infof("[Remote] codex custom slash expanded: session={} command={} prompt_chars={}", sid, (*found)->Name,
                prompt.size());
  // The turn begins only after the prompt was written, so a failed write leaves no turn open.
  beginTurn();
  protocol::TurnStartPayload start;
  start.TurnID = "turn-" + std::to_string(gotime::NowUnixMilli());
  return {true, writeJSON(protocol::kTypeTurnStart, sid, start)};
}

}  // namespace veltrix::remote
