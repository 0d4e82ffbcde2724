/*
 * Turns a request from the app-server into a plan for asking the user, and the user's answer into
 * the JSON result sent back. planCodexServerRequest maps the method to a tool name, input and
 * summary; buildCodexRequestResult later takes the same method and parameters together with the
 * answer. Both choose by method name and keep no state, so a method added to one needs a matching
 * branch in the other. Parsing does not throw on malformed text: bad parameters count as an empty
 * object and bad edited input as null.
 */
#include "remote/codex/codex_requests.h"

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/strings.h"
#include "remote/runtime/service.h"

namespace veltrix::remote {
namespace {

using json = nlohmann::json;

json paramsObject(std::string_view text) {
  // Empty text is replaced by "null" so that it parses normally. With exceptions off, invalid JSON
  // gives a discarded value, which is not an object and so also ends up as {}.
  json v = json::parse(text.empty() ? std::string_view("null") : text, nullptr, false);
  return v.is_object() ? v : json::object();
}

// A string unchanged, another present value in its text form, missing or
// null as "".
std::string getString(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return gojson::Marshal(*it);
}

json copyOf(const json& obj, const char* key) {
  // A missing key becomes null, so the input built from it has the same set of keys whatever the
  // request left out.
  auto it = obj.find(key);
  return it == obj.end() ? json(nullptr) : *it;
}

std::string textForm(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return gojson::Marshal(v);
}

bool isAllowing(const protocol::PermissionResponsePayload& a) { return permissionAnswerAllows(a); }

std::string decisionOf(const protocol::PermissionResponsePayload& a) {
  return std::string(strings::TrimSpace(a.Decision));
}

// The current form ("acceptForSession" kept) or the older one.
std::string decisionWord(const protocol::PermissionResponsePayload& a, bool current) {
  const std::string d = decisionOf(a);
  if (d == protocol::kDecisionDenied) return "decline";
  if (d == protocol::kDecisionAbort) return "cancel";
  if (d == protocol::kDecisionApprovedForSession) return current ? "acceptForSession" : "accept";
  if (d == protocol::kDecisionApproved) return "accept";
  // Reached when the decision is blank or not one of the four known words; the plain Approved flag
  // then decides.
  return a.Approved ? "accept" : "decline";
}

std::vector<std::string> normalizeCodexAnswerValues(const json* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  // Accepts a list or a single string and drops blank entries: [" a ", null, "b"] gives "a" and
  // "b". Any other type, such as a bare number or an object, gives no values.
  if (v->is_array()) {
    for (const auto& e : *v) {
      std::string t(strings::TrimSpace(textForm(e)));
      if (!t.empty()) out.push_back(std::move(t));
    }
  } else if (v->is_string()) {
    std::string t(strings::TrimSpace(v->get<std::string>()));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // Unlike copyOf, this tells a missing key (null pointer) from a key holding null (pointer to a
  // null value). Callers that care must check both.
  return it == obj.end() ? nullptr : &*it;
}

// Answers arrive keyed by the question's position and leave keyed by its id. With ids "x" and "y",
// the edited input {"answer":"yes","answers":{"1":"no"}} gives "yes" for "x" and "no" for "y".
json buildUserInputResult(const json& params, const json& edited) {
  json answers = json::object();
  const json* questions = member(params, "questions");
  const json* table = member(edited, "answers");
  if (questions != nullptr && questions->is_array()) {
    for (size_t i = 0; i < questions->size(); ++i) {
      const json& q = (*questions)[i];
      if (!q.is_object()) continue;
      std::string id(strings::TrimSpace(getString(q, "id")));
      if (id.empty()) continue;
      std::vector<std::string> values;
      if (table != nullptr && table->is_object()) values = normalizeCodexAnswerValues(member(*table, std::to_string(i).c_str()));
      // The single "answer" field stands for the first question only, and only when the table has
      // nothing usable for it.
      if (values.empty() && i == 0) values = normalizeCodexAnswerValues(member(edited, "answer"));
      // The id is used untrimmed, so that it matches the request exactly; the trimmed copy serves
      // only the blank check. A question without values gets no entry.
      if (!values.empty()) answers[getString(q, "id")] = {{"answers", values}};
    }
  }
  return {{"answers", answers}};
}

std::string codexInteractionResultText(const json& edited) {
  if (!edited.is_object()) return "";
  // Tries the most specific field first: "answer", then "answers", then "content", and finally the
  // whole object as JSON. A blank "answer" falls through to the next field, but a "content" that
  // is present ends the search, even if it is null or blank.
  if (const json* a = member(edited, "answer"); a != nullptr && !a->is_null()) {
    std::string t(strings::TrimSpace(textForm(*a)));
    if (!t.empty()) return t;
  }
  if (const json* a = member(edited, "answers")) {
    if (a->is_array() || a->is_object()) return gojson::Marshal(*a);
    if (!a->is_null()) {
      std::string t(strings::TrimSpace(textForm(*a)));
      if (!t.empty()) return t;
    }
  }
  if (const json* c = member(edited, "content")) {
    if (c->is_string()) return std::string(strings::TrimSpace(c->get<std::string>()));
    if (c->is_null()) return "";
    return gojson::Marshal(*c);
  }
  return gojson::Marshal(edited);
}

bool isCodexInteractivePayload(const json& args) {
  if (!args.is_object() || args.empty()) return false;
  // The presence of a key is enough, whatever its value. Without any of them, only a "mode" of
  // "form" or "url" marks the arguments as something to put to the user.
  for (const char* k : {"questions", "question", "options", "requestedSchema"}) {
    if (args.contains(k)) return true;
  }
  std::string mode(strings::TrimSpace(getString(args, "mode")));
  return mode == "form" || mode == "url";
}

std::string summarizeCodexInteractiveRequest(std::string_view tool, const json& obj) {
  std::string message(strings::TrimSpace(getString(obj, "message")));
  if (!message.empty()) {
    std::string url(strings::TrimSpace(getString(obj, "url")));
    // The address goes on its own line below the message, so the user sees where the request
    // leads. It is shown only along with a message.
    return url.empty() ? message : message + "\n" + url;
  }
  std::string question(strings::TrimSpace(getString(obj, "question")));
  if (!question.empty()) return question;
  // With neither message nor question, falls back to the general summary made from the tool name
  // and the JSON.
  return summarizePermissionRequest(tool, gojson::Marshal(obj));
}

json editedInput(const protocol::PermissionResponsePayload& a) {
  if (a.UpdatedInput.empty()) return json(nullptr);
  json v = json::parse(a.UpdatedInput, nullptr, false);
  // Valid JSON of any type is returned, not just objects, so callers check the type before reading
  // members.
  return v.is_discarded() ? json(nullptr) : v;
}

json toolText(std::string text, bool success) {
  // json::array states the one-item list explicitly, as nlohmann would otherwise infer array or
  // object from the nested braces.
  return {{"contentItems", json::array({{{"text", std::move(text)}, {"type", "inputText"}}})}, {"success", success}};
}

const char* const kUnsupportedToolCall = "Client dynamic tool calls are not supported yet.";

}  // namespace

codexRequestPlan planCodexServerRequest(std::string_view method, std::string_view paramsJSON) {
  const json p = paramsObject(paramsJSON);
  codexRequestPlan plan;
  json input;
  if (method == "item/commandExecution/requestApproval") {
    plan.tool = "Bash";
    // getString turns a value that is not a string into its JSON text, so a command sent as a list
    // is shown like ["ls","-l"].
    input = {{"command", getString(p, "command")},
             {"cwd", getString(p, "cwd")},
             {"command_actions", copyOf(p, "commandActions")},
             {"approval_context", copyOf(p, "networkApprovalContext")},
             {"reason", getString(p, "reason")}};
  } else if (method == "item/fileChange/requestApproval") {
    plan.tool = "Write";
    // The same root is given under both names, because the request is presented as a "Write" call,
    // whose input has a file path.
    input = {{"file_path", getString(p, "grantRoot")},
             {"grant_root", getString(p, "grantRoot")},
             {"reason", getString(p, "reason")}};
  } else if (method == "execCommandApproval") {
    plan.tool = "Bash";
    input = {{"approval_id", getString(p, "approvalId")},
             {"command", getString(p, "command")},
             {"cwd", getString(p, "cwd")},
             {"reason", getString(p, "reason")},
             {"approval_context", copyOf(p, "networkApprovalContext")},
             {"additional_permissions", copyOf(p, "additionalPermissions")},
             {"proposed_execpolicy_amendment", copyOf(p, "proposedExecpolicyAmendment")},
             {"proposed_network_policy_amendments", copyOf(p, "proposedNetworkPolicyAmendments")},
             {"available_decisions", copyOf(p, "availableDecisions")}};
  } else if (method == "applyPatchApproval") {
    plan.tool = "Write";
    input = {{"grant_root", getString(p, "grantRoot")},
             {"file_path", getString(p, "grantRoot")},
             {"changes", copyOf(p, "changes")},
             {"reason", getString(p, "reason")}};
  } else if (method == "item/permissions/requestApproval") {
    plan.tool = "Permissions";
    input = {{"permissions", copyOf(p, "permissions")}, {"reason", getString(p, "reason")}};
  } else if (method == "item/tool/requestUserInput") {
    plan.tool = "RequestUserInput";
    plan.interactive = true;
    // The parameters are passed on whole, as the questions in them are what the user has to see.
    input = p;
  } else if (method == "mcpServer/elicitation/request") {
    plan.tool = "McpElicitation";
    plan.interactive = true;
    input = p;
    plan.summary = summarizeCodexInteractiveRequest(plan.tool, p);
  } else if (method == "item/tool/call") {
    plan.tool = std::string(strings::TrimSpace(getString(p, "tool")));
    plan.interactive = true;
    const json* args = member(p, "arguments");
    input = args != nullptr && args->is_object() ? *args : json(nullptr);
    // A call that has no name or nothing to ask is answered at once with a failure text. The plan
    // is still completed below, so a caller should look at immediateResult before prompting.
    if (plan.tool.empty() || !isCodexInteractivePayload(input)) {
      plan.immediateResult = gojson::Marshal(toolText(kUnsupportedToolCall, false));
    }
    plan.summary = summarizeCodexInteractiveRequest(plan.tool, input.is_object() ? input : json::object());
  } else {
    // An unrecognised method leaves before `known` is set, which is how the caller can tell it
    // apart.
    return plan;
  }
  plan.known = true;
  plan.inputJSON = input.is_null() ? "{}" : gojson::Marshal(input);
  // Only fills a gap: the interactive branches that wrote their own summary keep it.
  if (plan.summary.empty()) plan.summary = summarizePermissionRequest(plan.tool, plan.inputJSON);
  return plan;
}

std::string buildCodexRequestResult(std::string_view method, std::string_view paramsJSON,
                                    const protocol::PermissionResponsePayload& answer) {
  const json p = paramsObject(paramsJSON);
  const json edited = editedInput(answer);
  const std::string d = decisionOf(answer);
  // An explicit denial or abort refuses whatever the Approved flag says; otherwise
  // permissionAnswerAllows decides. Used by the permission and tool call branches, while the
  // others go through decisionWord.
  const bool refused = d == protocol::kDecisionDenied || d == protocol::kDecisionAbort || !isAllowing(answer);
  json result;
  if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval") {
    result = {{"decision", decisionWord(answer, true)}};
  } else if (method == "execCommandApproval" || method == "applyPatchApproval") {
    result = {{"decision", decisionWord(answer, false)}};
  } else if (method == "item/permissions/requestApproval") {
    const json* perms = member(p, "permissions");
    json granted = perms != nullptr && perms->is_object() ? *perms : json(nullptr);
    // A refusal is expressed as an empty set of permissions, since this result has no decision
    // field. An approval returns the requested set unchanged.
    if (refused) granted = json::object();
    result = {{"permissions", granted}, {"scope", d == protocol::kDecisionApprovedForSession ? "session" : "turn"}};
  } else if (method == "item/tool/requestUserInput") {
    result = buildUserInputResult(p, edited);
  } else if (method == "mcpServer/elicitation/request") {
    // The older word form is used because an approval for the session has to come out as plain
    // "accept", which the check below compares against.
    std::string action = decisionWord(answer, false);
    result = {{"action", action}};
    if (action == "accept" && edited.is_object()) {
      const json* content = member(edited, "content");
      // "answers" is used only if "content" is missing altogether; a "content" of null stops the
      // fallback and leaves the result without content.
      if (content == nullptr) content = member(edited, "answers");
      if (content != nullptr && !content->is_null()) result["content"] = *content;
    }
  } else if (method == "item/tool/call") {
    std::string tool(strings::TrimSpace(getString(p, "tool")));
    if (refused) {
      result = toolText("User declined " + tool + ".", false);
    } else {
      std::string text = codexInteractionResultText(edited);
      // An approval without any edited text echoes the original arguments, so the tool result is
      // not empty.
      if (text.empty()) {
        const json* args = member(p, "arguments");
        text = gojson::Marshal(args != nullptr && args->is_object() ? *args : json(nullptr));
      }
      result = toolText(std::move(text), true);
    }
  } else {
    // A method without a branch still gets a valid JSON object, "{}".
    result = json::object();
  }
  return gojson::Marshal(result);
}

std::string debugPreviewString(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Line breaks are written as visible escapes to keep the preview on one line.
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  // A limit of 0 means no limit. The limit counts bytes after escaping and does not include the
  // added "...", so a shortened preview can be three bytes longer than it.
  if (limit == 0 || out.size() <= limit) return out;
  size_t cut = limit;
  // Never end inside a UTF-8 sequence: step back over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  // The byte at `cut` now starts a character, so everything before it is whole. For "aé" with
  // limit 2, the cut moves from 2 back to 1 and the result is "a...".
  out.resize(cut);
  out += "...";
  return out;
}

}  // namespace veltrix::remote
