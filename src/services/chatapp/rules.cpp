/*
 * Shapes chat data on its way to and from an OpenAI-style service, and gives models readable
 * titles. Outbound, messagesForUpstream turns stored messages into the list that buildPayload
 * takes, and buildPayload picks path and body by mode. Inbound, parseResponse insists on a JSON
 * object and passes it to the extract functions of that mode, failing when they find no text or
 * images. Titles go from normalizeModelTitleSeed through the token splitter to a Claude, GPT or
 * general form. Apart from constant word tables built on first use, nothing is kept between calls.
 */
#include "services/chatapp/rules.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/strings.h"
#include "remote/runtime/catalog.h"

namespace veltrix::chatapp {
namespace {

using json = nlohmann::json;

bool isAllDigits(std::string_view t) {
  // std::all_of is true for an empty range, so without this check an empty token would pass as a
  // number.
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Holds a digit and otherwise only a-z and at most one ".".
bool isVersionLike(std::string_view t) {
  // Capitals fail the test, so callers pass lower-case tokens. "4o" and "3.5" pass; "mini" has no
  // digit and "3.5.1" has two dots, so both fail.
  bool digit = false;
  int dots = 0;
  for (char c : t) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.') {
      if (++dots > 1) return false;
    } else if (c < 'a' || c > 'z') {
      return false;
    }
  }
  return digit;
}

// Decides which tokens count as a Claude family and so trigger the reordering in
// humanizeClaudeModelTitle; an entry in tokenWords alone does not do that. Keys must be lower
// case, because familyOf lowers the token before the look-up.
const std::map<std::string, std::string>& familyWords() {
  static const std::map<std::string, std::string> kWords{{"sonnet", "Sonnet"}, {"opus", "Opus"}, {"haiku", "Haiku"}};
  return kWords;
}

// Spellings that plain capitalising would get wrong, such as "gpt" or "deepseek", beside a few it
// would get right. Keys must be lower case to match what humanizeModelToken looks up.
const std::map<std::string, std::string>& tokenWords() {
  static const std::map<std::string, std::string> kWords{
      {"ai", "AI"},         {"ui", "UI"},         {"ux", "UX"},         {"api", "API"},
      {"gpt", "GPT"},       {"sdk", "SDK"},       {"opus", "Opus"},     {"codex", "Codex"},
      {"haiku", "Haiku"},   {"claude", "Claude"}, {"openai", "OpenAI"}, {"sonnet", "Sonnet"},
      {"deepseek", "DeepSeek"}, {"anthropic", "Anthropic"},
  };
  return kWords;
}

std::optional<std::string> familyOf(const std::string& token) {
  auto it = familyWords().find(strings::ToLower(token));
  if (it == familyWords().end()) return std::nullopt;
  return it->second;
}

// A start at or past the end gives an empty list, so callers may skip tokens without checking the
// size first.
std::vector<std::string> tail(const std::vector<std::string>& tokens, size_t from) {
  if (from >= tokens.size()) return {};
  return {tokens.begin() + static_cast<std::ptrdiff_t>(from), tokens.end()};
}

struct versionAndRest {
  std::string version;
  std::vector<std::string> rest;
};

// Takes the version off the front of the tokens and returns what follows. Two all-digit tokens are
// joined with a dot, so {"4", "5", "latest"} gives "4.5" and {"latest"}; a single version-like
// token is taken as it is. Otherwise the version is empty and rest holds every token.
versionAndRest consumeModelVersion(const std::vector<std::string>& tokens) {
  if (tokens.empty()) return {};
  if (tokens.size() >= 2 && isAllDigits(tokens[0]) && isAllDigits(tokens[1])) {
    return {tokens[0] + "." + tokens[1], tail(tokens, 2)};
  }
  if (isVersionLike(tokens[0])) return {tokens[0], tail(tokens, 1)};
  return {"", tokens};
}

// Returns "" when the first token is not "claude", which tells humanizeModelTitle to try the next
// form. The seed must already be lower case.
std::string humanizeClaudeModelTitle(const std::string& seed) {
  auto t = splitModelTitleTokens(seed);
  if (t.empty() || t[0] != "claude") return "";
  if (t.size() == 1) return "Claude";
  // Family before version: "claude-opus-4-1" becomes "Claude Opus 4.1", and tokens left after the
  // version are appended.
  if (auto family = familyOf(t[1])) {
    auto [version, rest] = consumeModelVersion(tail(t, 2));
    std::string title = "Claude " + *family;
    if (!version.empty()) title += " " + version;
    if (auto more = humanizeModelTokens(rest); !more.empty()) title += " " + more;
    return title;
  }
  // Version before family: "claude-3-5-sonnet-latest" is turned round to "Claude Sonnet 3.5
  // Latest". Four tokens are needed because t[3] is read as the family.
  if (t.size() >= 4 && isAllDigits(t[1]) && isAllDigits(t[2])) {
    if (auto family = familyOf(t[3])) {
      std::string title = "Claude " + *family + " " + t[1] + "." + t[2];
      if (auto more = humanizeModelTokens(tail(t, 4)); !more.empty()) title += " " + more;
      return title;
    }
  }
  // Neither order matched, so the tokens keep their places: "claude-3-opus" has only three and
  // becomes "Claude 3 Opus".
  return "Claude " + humanizeModelTokens(tail(t, 1));
}

// Works like the Claude form, with "" meaning that this is no GPT name: "gpt-4o-mini" becomes "GPT
// 4o Mini".
std::string humanizeGPTModelTitle(const std::string& seed) {
  auto t = splitModelTitleTokens(seed);
  if (t.empty() || t[0] != "gpt") return "";
  std::string title = "GPT";
  if (t.size() >= 2) title = "GPT " + humanizeModelToken(t[1]);
  if (t.size() > 2) {
    if (auto more = humanizeModelTokens(tail(t, 2)); !more.empty()) title += " " + more;
  }
  return title;
}

// A missing key and a value of another type both give "", so callers can chain candidates without
// type checks; getNumber does the same with 0.
std::string getString(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double getNumber(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}

// Keeps a missing number apart from a real 0, which getNumber cannot do; parseModelList relies on
// this for prices.
std::optional<double> optionalNumber(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

int64_t wholeNumber(double d) {
  // Casting a double outside the int64_t range is undefined behaviour, so NaN, infinities and
  // values near or past the limits of about 9.22e18 become 0. Others lose their fraction: 12.9
  // gives 12.
  if (!std::isfinite(d) || d <= -9.2e18 || d >= 9.2e18) return 0;
  return static_cast<int64_t>(std::trunc(d));
}

void sortByTitle(std::vector<ModelDTO>& models) {
  // Titles compare without regard to case, and the stable sort keeps models with equal titles in
  // the order in which they were collected.
  std::stable_sort(models.begin(), models.end(), [](const ModelDTO& a, const ModelDTO& b) {
    return strings::ToLower(a.Title) < strings::ToLower(b.Title);
  });
}

}  // namespace

// ---- text helpers ----

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// The result is an owned string because callers pass views of temporaries, which end with the
// calling expression.
std::string fallbackString(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (auto v = strings::TrimSpace(t); !v.empty()) return std::string(v);
  }
  return "";
}

// Blank and unknown modes become chat, so later code needs to tell only two values apart.
std::string normalizeSessionMode(std::string_view mode) {
  return strings::ToLower(strings::TrimSpace(mode)) == kModeImage ? kModeImage : kModeChat;
}

std::string singleLine(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  // Splitting into fields and joining again reduces each run of whitespace to one space and drops
  // it at both ends: "a\r\n  b" becomes "a b".
  return strings::Join(strings::Fields(s), " ");
}

std::string sanitizeSessionTitle(std::string_view text) { return trimmed(singleLine(text)); }

// Counts code points, not bytes, so a multi-byte character is not cut in half. The dots come on
// top of n: "hello world" with n = 6 is cut to "hello ", trimmed, and returned as "hello...".
std::string truncateText(std::string_view text, size_t n) {
  std::string t = trimmed(text);
  if (strings::RuneCount(t) <= n) return t;
  return trimmed(strings::CutRunes(t, n)) + "...";
}

// ---- model titles ----

std::string normalizeModelTitleSeed(std::string_view text) {
  std::string s = trimmed(text);
  if (s.empty()) return "";
  // Keeps what follows the last slash, so "openai/GPT_4o" ends up as "gpt-4o". With a slash at the
  // very end nothing would remain, so the text is then left whole.
  if (auto slash = s.rfind('/'); slash != std::string::npos && slash + 1 < s.size()) s = s.substr(slash + 1);
  std::replace(s.begin(), s.end(), '_', '-');
  // Removing dashes can uncover spaces and the other way round, so both are trimmed until nothing
  // changes: "- -x" becomes " -x" and then "x".
  for (;;) {
    std::string before = s;
    s = std::string(strings::Trim(strings::TrimSpace(s), "-"));
    if (s == before) break;
  }
  return strings::ToLower(s);
}

std::vector<std::string> splitModelTitleTokens(std::string_view seed) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : seed) {
    if (c == '-' || c == ' ' || c == '\t') {
      // Runs of separators yield no empty tokens. A dot is no separator, so "4.1" stays one token.
      // The clear() below puts the moved-from string back into a known state.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string humanizeModelToken(std::string_view token) {
  // Lowered first, because both the word table and isVersionLike know only lower-case letters.
  std::string t = trimmed(strings::ToLower(token));
  if (t.empty()) return "";
  if (auto it = tokenWords().find(t); it != tokenWords().end()) return it->second;
  // Version-like tokens keep their lower case: "4o" stays "4o" and "r1" stays "r1", while "mini"
  // goes on to become "Mini".
  if (isVersionLike(t)) return t;
  if (t[0] >= 'a' && t[0] <= 'z') t[0] = static_cast<char>(t[0] - 'a' + 'A');
  return t;
}

std::string humanizeModelTokens(const std::vector<std::string>& tokens) {
  std::vector<std::string> parts;
  for (const auto& t : tokens) {
    if (auto h = humanizeModelToken(t); !h.empty()) parts.push_back(std::move(h));
  }
  return strings::Join(parts, " ");
}

// The Claude and GPT forms must run before the general one, which only translates token by token
// and would turn "claude-3-5-sonnet" into "Claude 3 5 Sonnet".
std::string humanizeModelTitle(std::string_view text) {
  std::string seed = normalizeModelTitleSeed(text);
  if (seed.empty()) return "";
  if (auto t = humanizeClaudeModelTitle(seed); !t.empty()) return t;
  if (auto t = humanizeGPTModelTitle(seed); !t.empty()) return t;
  return humanizeModelTokens(splitModelTitleTokens(seed));
}

// The id is preferred to the given name. The raw texts serve only when neither yields a title, as
// with the id "---", which normalising reduces to nothing.
std::string modelDisplayTitle(std::string_view id, std::string_view name) {
  if (auto t = humanizeModelTitle(id); !t.empty()) return t;
  if (auto t = humanizeModelTitle(name); !t.empty()) return t;
  return fallbackString({name, id});
}

std::vector<ModelDTO> parseModelList(std::string_view body) {
  // With exceptions off, bad JSON comes back as a discarded value and ends in an empty list rather
  // than a throw.
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return {};
  // Points into doc, so doc must stay alive and unchanged until the loop is done. Three shapes are
  // accepted: a bare array, an array under "data", or, failing that, one under "models".
  const json* items = nullptr;
  if (doc.is_array()) {
    items = &doc;
  } else if (doc.is_object()) {
    if (auto it = doc.find("data"); it != doc.end() && it->is_array()) {
      items = &*it;
    } else if (auto m = doc.find("models"); m != doc.end() && m->is_array()) {
      items = &*m;
    }
  }
  if (items == nullptr) return {};
  std::vector<ModelDTO> out;
  std::set<std::string> taken;
  for (const json& item : *items) {
    if (!item.is_object()) continue;
    std::string id = getString(item, "id");
    std::string name = getString(item, "name");
    // An entry without an id is identified by its name. The key is trimmed, so ids differing only
    // in outer spaces count as duplicates, and the first one wins.
    std::string key = fallbackString({id, name});
    if (key.empty() || !taken.insert(key).second) continue;
    ModelDTO m;
    m.ID = key;
    m.Title = modelDisplayTitle(key, name);
    m.InputPrice = optionalNumber(item, "input_price");
    m.OutputPrice = optionalNumber(item, "output_price");
    m.BillingMultiplier = optionalNumber(item, "billing_multiplier");
    out.push_back(std::move(m));
  }
  sortByTitle(out);
  return out;
}

// The same id can occur under several runtimes; the first occurrence is kept and supplies the
// title. Sorting comes last, so front() is the first model by title, which normalizeModel uses as
// its default.
std::vector<ModelDTO> buildFallbackModelDTOs() {
  std::vector<ModelDTO> out;
  std::set<std::string> taken;
  for (const auto& runtime : remote::BuildRuntimeCatalog(true, true)) {
    for (const auto& model : runtime.Models) {
      std::string id = trimmed(model.ID);
      if (id.empty() || !taken.insert(id).second) continue;
      out.push_back(ModelDTO{.ID = id, .Title = modelDisplayTitle(id, model.Title)});
    }
  }
  sortByTitle(out);
  return out;
}

// ---- sessions ----

std::string normalizeRuntime(std::string_view) { return kRuntimeChat; }

// A blank filter stays blank instead of becoming the chat runtime, so callers can still tell that
// none was given.
std::string normalizeRuntimeFilter(std::string_view runtime) {
  std::string r = strings::ToLower(strings::TrimSpace(runtime));
  return r.empty() ? r : normalizeRuntime(r);
}

std::string normalizeModel(std::string_view, std::string_view mode, std::string_view model, const RuntimeDTO* entry) {
  if (auto m = trimmed(model); !m.empty()) return m;
  const bool image = normalizeSessionMode(mode) == kModeImage;
  std::vector<ModelDTO> list;
  if (entry != nullptr) list = image ? entry->ImageModels : entry->Models;
  // Only chat mode falls back to the catalogue. An image session with no model and no listed image
  // models gets "".
  if (list.empty() && !image) list = buildFallbackModelDTOs();
  return list.empty() ? "" : list.front().ID;
}

// Takes its own copy, so the caller's session is untouched. The mode is settled before the model
// because the default model depends on it; with no runtime entry passed, an empty chat model comes
// from the fallback list.
SessionDTO normalizeSession(SessionDTO s) {
  s.Runtime = normalizeRuntime(s.Runtime);
  s.Mode = normalizeSessionMode(s.Mode);
  s.Model = normalizeModel(s.Runtime, s.Mode, s.Model, nullptr);
  s.Title = fallbackString({sanitizeSessionTitle(s.Title), kDefaultSessionTitle});
  for (auto& m : s.Messages) {
    // Fills in only a missing type, judging by whether the message holds images; a type already
    // set is kept.
    if (m.MessageType.empty()) m.MessageType = m.Images.empty() ? kModeChat : kModeImage;
  }
  // Each time fills in for the other when just one is set; if both are zero, both stay zero.
  if (s.CreatedAt.IsZero()) s.CreatedAt = s.UpdatedAt;
  if (s.UpdatedAt.IsZero()) s.UpdatedAt = s.CreatedAt;
  return s;
}

// A blank title counts as default too. Whitespace is evened out before comparing, but case
// matters.
bool isDefaultSessionTitle(std::string_view title) {
  std::string t = sanitizeSessionTitle(title);
  return t.empty() || t == kDefaultSessionTitle;
}

// Uses the text, then the first attachment's name, then the default title. Lines are joined before
// cutting, so line breaks and repeated spaces do not use up the 48 code points.
std::string deriveSessionTitle(std::string_view text, const std::vector<AttachmentDTO>& attachments) {
  std::string title = truncateText(singleLine(trimmed(text)), 48);
  if (title.empty() && !attachments.empty()) title = truncateText(singleLine(trimmed(attachments[0].Name)), 48);
  return fallbackString({title, kDefaultSessionTitle});
}

std::string imageResponseSummaryFromCount(size_t n) {
  if (n == 0) return "";
  if (n == 1) return "1 image";
  return std::to_string(n) + " images";
}

// Walks from the newest message back to the first one with something to show; within a message,
// text goes before attachments and attachments before images. Messages with none of these are
// passed over.
std::string sessionPreview(const std::vector<SessionMessageDTO>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!strings::TrimSpace(it->Content).empty()) return truncateText(singleLine(trimmed(it->Content)), 88);
    if (!it->Attachments.empty()) return imageResponseSummaryFromCount(it->Attachments.size());
    if (!it->Images.empty()) return imageResponseSummaryFromCount(it->Images.size());
  }
  return "";
}

SessionSummaryDTO sessionSummary(const SessionDTO& s) {
  return SessionSummaryDTO{
      .ID = s.ID,
      .Runtime = s.Runtime,
      .Model = s.Model,
      .Title = fallbackString({s.Title, kDefaultSessionTitle}),
      .Preview = sessionPreview(s.Messages),
      .MessageCount = static_cast<int64_t>(s.Messages.size()),
      .CreatedAt = s.CreatedAt,
      .UpdatedAt = s.UpdatedAt,
  };
}

// Returns the first match, or -1 when there is none. The index holds only while the vector keeps
// its order and size.
int findSessionIndex(const std::vector<SessionDTO>& sessions, std::string_view id) {
  std::string want = trimmed(id);
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (trimmed(sessions[i].ID) == want) return static_cast<int>(i);
  }
  return -1;
}

// ---- attachments ----

std::string mediaTypeFromDataURL(std::string_view dataURL) {
  std::string s = strings::ToLower(strings::TrimSpace(dataURL));
  if (!strings::HasPrefix(s, "data:")) return "";
  // A view into the local s, so the result has to be copied out before returning. For
  // "data:image/png;base64,AAAA" it starts at "image/png", and the part before the semicolon is
  // returned.
  auto rest = std::string_view(s).substr(5);
  auto semi = rest.find(';');
  if (semi == std::string_view::npos) return "";
  return trimmed(rest.substr(0, semi));
}

// The match is exact after trimming and lowering, so the spelling "image/jpg" is refused.
bool isSupportedImageMediaType(std::string_view mediaType) {
  std::string t = strings::ToLower(strings::TrimSpace(mediaType));
  return t == "image/png" || t == "image/jpeg" || t == "image/webp" || t == "image/gif";
}

Result<AttachmentDTO> normalizeAttachment(const AttachmentDTO& a) {
  std::string dataURL = trimmed(a.DataURL);
  if (dataURL.empty()) return Fail("image data is required", ErrorKind::kInvalidInput);
  std::string mediaType = strings::ToLower(strings::TrimSpace(a.MediaType));
  // A stated media type wins; the one in the data URL is read only when none is given.
  if (mediaType.empty()) mediaType = mediaTypeFromDataURL(dataURL);
  if (!isSupportedImageMediaType(mediaType)) return Fail("unsupported image type", ErrorKind::kInvalidInput);
  // The URL must name the same type as mediaType: "image/png" with "data:image/jpeg;base64,..."
  // fails here. Only a lowered copy is compared, since base64 is case-sensitive and the stored URL
  // must keep its case.
  if (!strings::HasPrefix(strings::ToLower(dataURL), "data:" + mediaType + ";base64,")) {
    return Fail("invalid image payload", ErrorKind::kInvalidInput);
  }
  return AttachmentDTO{
      .ID = trimmed(a.ID), .Name = trimmed(a.Name), .MediaType = mediaType, .DataURL = dataURL, .Size = a.Size};
}

// All or nothing: more than 6 attachments, or the first bad one, fails the whole call. An empty
// list is valid.
Result<std::vector<AttachmentDTO>> normalizeAttachments(const std::vector<AttachmentDTO>& attachments) {
  std::vector<AttachmentDTO> out;
  if (attachments.empty()) return out;
  if (attachments.size() > 6) return Fail("too many image attachments", ErrorKind::kInvalidInput);
  for (const auto& a : attachments) {
    auto n = normalizeAttachment(a);
    if (!n) return Fail(n.error());
    out.push_back(std::move(*n));
  }
  return out;
}

// ---- upstream ----

std::vector<MessageDTO> messagesForUpstream(const std::vector<SessionMessageDTO>& messages) {
  std::vector<MessageDTO> out;
  for (const auto& m : messages) {
    MessageDTO u{.Role = trimmed(m.Role), .Content = trimmed(m.Content), .Attachments = m.Attachments};
    // Messages with no role, or with neither text nor attachments, are left out. Images is not
    // consulted, so a message holding only generated images is dropped as well.
    if (u.Role.empty() || (u.Content.empty() && u.Attachments.empty())) continue;
    out.push_back(std::move(u));
  }
  return out;
}

std::optional<json> openAIMessageContent(std::string_view, std::string_view content,
                                         const std::vector<AttachmentDTO>& attachments) {
  std::string text = trimmed(content);
  // Without attachments the content is a plain string; otherwise it is a list of parts with the
  // text first. When nothing usable remains the result is nullopt, and openAIMessages skips the
  // message.
  if (attachments.empty()) {
    if (text.empty()) return std::nullopt;
    return json(text);
  }
  json parts = json::array();
  if (!text.empty()) parts.push_back({{"type", "text"}, {"text", text}});
  for (const auto& a : attachments) {
    if (strings::TrimSpace(a.DataURL).empty()) continue;
    // The double braces around "url" matter: nlohmann/json builds an object from a list of pairs,
    // while a single {"url", x} would become an array of two strings.
    parts.push_back({{"type", "image_url"}, {"image_url", {{"url", a.DataURL}}}});
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

json openAIMessages(const std::vector<MessageDTO>& messages) {
  json out = json::array();
  for (const auto& m : messages) {
    auto content = openAIMessageContent(m.Role, m.Content, m.Attachments);
    if (!content) continue;
    out.push_back({{"role", m.Role}, {"content", std::move(*content)}});
  }
  return out;
}

// Image mode sends only the prompt and asks for one image; chat mode sends only the messages.
// Streaming is off because parseResponse reads one complete JSON document.
Result<Payload> buildPayload(std::string_view, std::string_view mode, std::string_view model, std::string_view prompt,
                             const std::vector<MessageDTO>& messages) {
  if (normalizeSessionMode(mode) == kModeImage) {
    return Payload{"/v1/images/generations", {{"model", model}, {"prompt", prompt}, {"n", 1}}};
  }
  return Payload{"/v1/chat/completions",
                 {{"model", model}, {"messages", openAIMessages(messages)}, {"stream", false},
                  {"max_completion_tokens", 4096}}};
}

// Accepts both content forms. A string is returned as it stands; array pieces are trimmed and
// joined by a blank line, so ["a", {"text": "b"}] gives "a", an empty line and "b". Elements
// without text are skipped.
std::string extractOpenAIContent(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return "";
  std::vector<std::string> pieces;
  for (const json& el : value) {
    std::string piece;
    if (el.is_string()) {
      piece = trimmed(el.get<std::string>());
    } else if (el.is_object()) {
      piece = fallbackString({getString(el, "text"), getString(el, "content")});
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  return strings::Join(pieces, "\n\n");
}

namespace {

// The pointer refers into reply and is valid only as long as reply lives unchanged; null means
// there is no usable first choice.
const json* firstChoice(const json& reply) {
  auto it = reply.find("choices");
  if (it == reply.end() || !it->is_array() || it->empty() || !(*it)[0].is_object()) return nullptr;
  return &(*it)[0];
}

}  // namespace

// Any missing or mistyped step on the way to the content gives "", which parseResponse reports as
// an empty response.
std::string extractOpenAIChatText(const json& reply) {
  const json* choice = firstChoice(reply);
  if (choice == nullptr) return "";
  auto msg = choice->find("message");
  if (msg == choice->end() || !msg->is_object()) return "";
  auto content = msg->find("content");
  if (content == msg->end()) return "";
  return trimmed(extractOpenAIContent(*content));
}

UsageDTO extractOpenAIUsage(const json& reply) {
  UsageDTO u;
  auto it = reply.find("usage");
  if (it == reply.end() || !it->is_object()) return u;
  const json& usage = *it;
  // Each count is looked up under two names, and a 0 under the first counts as missing. With
  // prompt_tokens 12, completion_tokens 30 and no total, the total becomes 42.
  u.InputTokens = wholeNumber(getNumber(usage, "input_tokens"));
  if (u.InputTokens == 0) u.InputTokens = wholeNumber(getNumber(usage, "prompt_tokens"));
  u.OutputTokens = wholeNumber(getNumber(usage, "output_tokens"));
  if (u.OutputTokens == 0) u.OutputTokens = wholeNumber(getNumber(usage, "completion_tokens"));
  u.TotalTokens = wholeNumber(getNumber(usage, "total_tokens"));
  if (u.TotalTokens == 0) u.TotalTokens = u.InputTokens + u.OutputTokens;
  return u;
}

std::vector<ImageResultDTO> extractOpenAIImages(const json& reply) {
  std::vector<ImageResultDTO> out;
  auto it = reply.find("data");
  if (it == reply.end() || !it->is_array()) return out;
  for (const json& el : *it) {
    if (!el.is_object()) continue;
    std::string url = trimmed(getString(el, "url"));
    std::string revised = trimmed(getString(el, "revised_prompt"));
    std::string b64 = trimmed(getString(el, "b64_json"));
    // Inline image data arrives as bare base64, so it gets a data URL prefix, always with the PNG
    // type. An entry may carry a link, inline data or both; one with neither is skipped.
    std::string dataURL = b64.empty() ? "" : "data:image/png;base64," + b64;
    if (url.empty() && dataURL.empty()) continue;
    out.push_back(ImageResultDTO{.URL = url, .DataURL = dataURL, .RevisedPrompt = revised});
  }
  return out;
}

std::string extractErrorMessage(std::string_view body, int status) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_discarded() && doc.is_object()) {
    // Candidates run from the nested error object to the top level. {"error": "busy"} yields
    // "busy" through the last one, and when error is an object that last look-up gives "" and is
    // passed over.
    std::vector<std::string> candidates;
    if (auto e = doc.find("error"); e != doc.end() && e->is_object()) {
      candidates.push_back(getString(*e, "message"));
      candidates.push_back(getString(*e, "error"));
    }
    candidates.push_back(getString(doc, "message"));
    candidates.push_back(getString(doc, "error"));
    for (const auto& c : candidates) {
      if (auto t = trimmed(c); !t.empty()) return t;
    }
  }
  // Bodies that are not JSON objects, or hold none of these messages, are returned whole; only a
  // blank body leads to the text with the status.
  if (auto t = trimmed(body); !t.empty()) return t;
  return "request failed (status " + std::to_string(status) + ")";
}

Result<upstreamReply> parseResponse(std::string_view runtime, std::string_view mode, std::string_view model,
                                    std::string_view conversationID, std::string_view body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return Fail(Error::Wrap("failed to parse response", Error(e.what(), ErrorKind::kInvalidInput)));
  }
  // A literal null is read as an empty object, so it fails below for its missing images or text,
  // not as a parse error.
  if (doc.is_null()) doc = json::object();
  if (!doc.is_object()) {
    return Fail(Error::Wrap("failed to parse response",
                            Error(std::string("json: cannot unmarshal ") +
                                      std::string(doc.is_array() ? "array" : doc.is_string() ? "string"
                                                                         : doc.is_boolean() ? "bool"
                                                                                            : "number") +
                                      " into Go value of type map[string]interface {}",
                                  ErrorKind::kInvalidInput)));
  }
  upstreamReply r;
  r.runtime = normalizeRuntime(runtime);
  r.mode = normalizeSessionMode(mode);
  r.model = std::string(model);
  r.conversationID = std::string(conversationID);
  if (r.mode == kModeImage) {
    r.messageType = kModeImage;
    r.images = extractOpenAIImages(doc);
    r.content = imageResponseSummaryFromCount(r.images.size());
    // An image reply without images is a failure even if the JSON was well formed, so a successful
    // image result holds at least one.
    if (r.images.empty()) return Fail("model returned no images");
    return r;
  }
  r.messageType = kModeChat;
  r.content = extractOpenAIChatText(doc);
  // The finish reason is optional and stays "" when absent; only missing text makes a chat reply
  // fail.
  if (const json* choice = firstChoice(doc)) r.finishReason = getString(*choice, "finish_reason");
  r.usage = extractOpenAIUsage(doc);
  if (strings::TrimSpace(r.content).empty()) return Fail("model returned an empty response");
  return r;
}

}  // namespace veltrix::chatapp
