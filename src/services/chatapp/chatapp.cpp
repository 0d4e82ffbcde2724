/*
 * Turns page requests into reads and changes of stored chat sessions and into HTTP calls to the
 * configured server. The server address, language and token come from callbacks that are asked
 * anew on each call, so a changed login or server takes effect on the next one. Records read from
 * the file pass through normalizeSession before they reach the caller. Changes run as callbacks
 * given to the store's update, which may run them more than once, so IDs and one-time results are
 * made once and reused. SendChatMessage joins the two halves: it collects model lists and request
 * settings first, then sends and stores inside one update.
 */
#include "services/chatapp/chatapp.h"

#include <algorithm>

#include "base/gotime.h"
#include "base/http.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "desktop/account/device_identity.h"
#include "desktop/sessionstore/session_store.h"
#include "foundation/clientconfig/clientconfig.h"
#include "services/chatapp/rules.h"

namespace veltrix::chatapp {

using json = nlohmann::json;

// Keeps the session store template out of the header; only this source needs its definition.
struct Service::Store {
  explicit Store(const std::string& path) : store(path, {"chat_sessions.json", "chat"}, /*cache=*/false) {}
  sessionstore::sessionStore<SessionDTO> store;
};

namespace {

using File = sessionstore::sessionStore<SessionDTO>::File;

// Source of the session and message times set here, in UTC.
gotime::Time now() { return gotime::NowUTC(); }

// For errors caused by the request itself, such as a blank title or an unknown session; the kind
// lets callers tell them from transport failures, which are built without it.
Error plain(const char* text) { return Error(text, ErrorKind::kInvalidInput); }

// Paths appended later start with "/", so "base//" must become "base" first. A string of slashes
// alone becomes empty, which fetchChatModels takes as no server.
std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Picks the entry whose ID is kRuntimeChat, else the first one, else null. The pointer aims into
// the given vector, so the vector must outlive it and stay unchanged.
const RuntimeDTO* runtimeInfoByMode(const std::vector<RuntimeDTO>& runtimes) {
  for (const auto& r : runtimes) {
    if (r.ID == kRuntimeChat) return &r;
  }
  return runtimes.empty() ? nullptr : &runtimes.front();
}

}  // namespace

// options_ is declared before store_ in the class and so is initialised first; the store path is
// read from the member because the parameter has already been moved from.
Service::Service(Options options)
    : options_(std::move(options)), store_(std::make_unique<Store>(trimmed(options_.StorePath))) {}

// Defined here, where Store is complete, because unique_ptr needs the full type to delete it.
Service::~Service() = default;

std::unique_ptr<Service> NewService(Options options) { return std::make_unique<Service>(std::move(options)); }

// Asks the store rather than options_.StorePath, which may be empty.
const std::string& Service::StorePath() const { return store_->store.path(); }

// An unset callback counts as an empty value, here and in the two methods below.
std::string Service::currentServerURL() const {
  return options_.App.CurrentServerURL ? trimmed(options_.App.CurrentServerURL()) : "";
}

std::string Service::locale() const { return options_.App.Locale ? trimmed(options_.App.Locale()) : ""; }

std::string Service::accessToken() const {
  return options_.App.AccessToken ? trimmed(options_.App.AccessToken()) : "";
}

// ---- overview ----

std::vector<ModelDTO> Service::fetchChatModels(const std::string& token, const std::string& mode) const {
  // Without a server address no request is made, and the caller sees the same empty list as after
  // a failed one.
  std::string base = trimTrailingSlashes(currentServerURL());
  if (base.empty()) return {};
  http::Request req;
  req.method = "GET";
  req.url = base + "/api/user/chat-models";
  if (normalizeSessionMode(mode) == kModeImage) req.url += "?mode=image_generation";
  if (auto t = trimmed(token); !t.empty()) req.headers.emplace_back("Authorization", "Bearer " + t);
  req.timeout = options_.ModelListTimeout;
  auto resp = http::Do(req);
  // A transport error and any status but 200 both end as an empty list; the reason is dropped,
  // which lets GetOverview return without an error.
  if (!resp || resp->status != 200) return {};
  return parseModelList(resp->body);
}

// Makes two requests one after the other, each with its own ModelListTimeout, so their waits add
// up. Only the chat list has a fallback; an empty image list stays empty.
std::vector<RuntimeDTO> Service::buildRuntimeDTOs(const std::string& token) const {
  RuntimeDTO r{.ID = kRuntimeChat, .Title = "Chat"};
  r.Models = fetchChatModels(token, kModeChat);
  if (r.Models.empty()) r.Models = buildFallbackModelDTOs();
  r.ImageModels = fetchChatModels(token, kModeImage);
  return {std::move(r)};
}

// The token is read once, so LoggedIn and the model requests rest on the same value. LoggedIn
// means only that a token is present, not that the server accepted it.
OverviewDTO Service::GetOverview() const {
  std::string token = accessToken();
  OverviewDTO o;
  o.Mode = "saas";
  o.Supported = true;
  o.LoggedIn = !token.empty();
  o.ServerURL = currentServerURL();
  o.DefaultRuntime = kRuntimeChat;
  o.Runtimes = buildRuntimeDTOs(token);
  return o;
}

// ---- the store's operations ----

Result<std::vector<SessionSummaryDTO>> Service::ListSessions(const std::string& runtime) {
  auto file = store_->store.read();
  if (!file) return Fail(file.error());
  std::string filter = normalizeRuntimeFilter(runtime);
  std::vector<SessionSummaryDTO> rows;
  for (const auto& stored : file->sessions) {
    // Normalizing comes before the filter, so the comparison uses the cleaned Runtime and not the
    // text in the file.
    SessionDTO s = normalizeSession(stored);
    if (!filter.empty() && filter != s.Runtime) continue;
    rows.push_back(sessionSummary(s));
  }
  // Newest first; the stable sort keeps rows with equal times in file order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SessionSummaryDTO& a, const SessionSummaryDTO& b) { return a.UpdatedAt.After(b.UpdatedAt); });
  return rows;
}

Result<SessionDTO> Service::GetSession(const std::string& id) {
  auto file = store_->store.read();
  if (!file) return Fail(file.error());
  int i = findSessionIndex(file->sessions, id);
  if (i < 0) return Fail(plain("chat session not found"));
  return normalizeSession(file->sessions[static_cast<size_t>(i)]);
}

Result<SessionDTO> Service::CreateSession(const CreateSessionRequestDTO& request) {
  SessionDTO s;
  s.Runtime = normalizeRuntime(request.Runtime);
  s.Mode = normalizeSessionMode(request.Mode);
  // No runtime entry is passed, so creating a session needs no model list and makes no request.
  s.Model = normalizeModel(s.Runtime, s.Mode, request.Model, nullptr);
  if (s.Model.empty()) return Fail(plain("model is required"));
  s.ID = uuid::NewV4();
  s.Title = kDefaultSessionTitle;
  s.CreatedAt = s.UpdatedAt = now();
  // The record, with its ID and times, is complete before the update and captured by value, so a
  // repeated run appends the same session and not a second one.
  TRYV(store_->store.update([s](File& f) -> Result<void> {
    f.sessions.push_back(s);
    return {};
  }));
  return s;
}

Result<SessionDTO> Service::RenameSession(const RenameSessionRequestDTO& request) {
  std::string id = trimmed(request.SessionID);
  if (id.empty()) return Fail(plain("session id is required"));
  // Checked after sanitizing, so a title that sanitizes to nothing is refused before the store is
  // touched.
  std::string title = sanitizeSessionTitle(request.Title);
  if (title.empty()) return Fail(plain("title is required"));
  const gotime::Time at = now();
  SessionDTO renamed;
  TRYV(store_->store.update([id, title, at, &renamed](File& f) -> Result<void> {
    int i = findSessionIndex(f.sessions, id);
    if (i < 0) return Fail(plain("chat session not found"));
    SessionDTO& s = f.sessions[static_cast<size_t>(i)];
    s.Title = title;
    s.UpdatedAt = at;
    // Overwritten on each run, so the caller gets the record from the last one. The stored copy is
    // not normalized here; only the returned one is.
    renamed = s;
    return {};
  }));
  return normalizeSession(std::move(renamed));
}

// An unknown ID is an error, so deleting the same session twice fails the second time.
Result<void> Service::DeleteSession(const std::string& id) {
  std::string want = trimmed(id);
  if (want.empty()) return Fail(plain("session id is required"));
  return store_->store.update([want](File& f) -> Result<void> {
    int i = findSessionIndex(f.sessions, want);
    if (i < 0) return Fail(plain("chat session not found"));
    f.sessions.erase(f.sessions.begin() + i);
    return {};
  });
}

// ---- sending ----

namespace {

// Request settings gathered before the store's update, so the application's callbacks are not
// called while the store is locked.
struct upstreamEnv {
  std::string base;
  std::string locale;
  std::chrono::milliseconds timeout;
  account::DeviceIdentityOptions identity;
};

// Performs one request: buildPayload chooses path and body, and parseResponse reads the answer for
// the same runtime, mode and model. Any failure comes back as an Error, and nothing is stored
// here.
Result<upstreamReply> sendUpstreamWithMode(const upstreamEnv& env, const std::string& token,
                                           const std::string& runtime, const std::string& mode,
                                           const std::string& model, const std::string& conversationID,
                                           const std::string& prompt, const std::vector<MessageDTO>& messages) {
  auto payload = buildPayload(runtime, mode, model, prompt, messages);
  if (!payload) return Fail(payload.error());
  std::string body;
  // An exception from Marshal becomes an Error, so it does not escape through the store's update.
  try {
    body = gojson::Marshal(payload->body);
  } catch (const std::exception& e) {
    return Fail(Error::Wrap("failed to marshal request", Error(e.what())));
  }
  std::string conv = trimmed(conversationID);
  // A first turn has no conversation ID, so one is made here. It goes out as a header and into
  // parseResponse; the caller stores the reply's ID, which the next turn sends.
  if (conv.empty()) conv = "chat-" + uuid::NewV4();

  http::Request req;
  req.method = "POST";
  req.url = env.base + payload->path;
  req.body = std::move(body);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", "Bearer " + token);
  account::ApplyDeviceIdentityHeaders(&req, env.identity);
  if (!env.locale.empty()) req.headers.emplace_back("Accept-Language", env.locale);
  req.headers.emplace_back("x-conversation-id", conv);
  req.timeout = env.timeout;

  auto resp = http::Do(req);
  if (!resp) {
    // Tells a request that could not be formed from one that failed on its way; only the error's
    // prefix differs.
    if (http::ClassifyError(resp.error()) == http::FailureKind::kInvalid) {
      return Fail(Error::Wrap("failed to create request", resp.error()));
    }
    return Fail(Error::Wrap("request failed", resp.error()));
  }
  // Only 200 counts as success; even a 204 is reported as an error.
  if (resp->status != 200) return Fail(Error(extractErrorMessage(resp->body, resp->status)));
  return parseResponse(runtime, mode, model, conv, resp->body);
}

}  // namespace

// Login, attachments and text are checked before the store is entered. Attachments without text
// are enough for a message.
Result<SessionDTO> Service::SendChatMessage(const SendMessageRequestDTO& request) {
  const OverviewDTO overview = GetOverview();
  const std::string token = accessToken();
  if (token.empty()) return Fail(plain("not logged in"));
  const std::string text = trimmed(request.Content);
  auto attachments = normalizeAttachments(request.Attachments);
  if (!attachments) return Fail(attachments.error());
  if (text.empty() && attachments->empty()) return Fail(plain("message is required"));

  upstreamEnv env{
      .base = trimTrailingSlashes(currentServerURL()),
      .locale = locale(),
      .timeout = options_.SendTimeout,
      .identity = {.Config = options_.Config, .MachineID = options_.MachineID},
  };
  // Points into overview.Runtimes, so overview must live until the update returns.
  const RuntimeDTO* entry = runtimeInfoByMode(overview.Runtimes);
  const std::string sessionID = request.SessionID;

  // The store may run the change again when another writer replaced the
  // file meanwhile; the request is made once and its reply applied again.
  struct turn {
    // Also the sign that the request was already made: once set, later runs skip the sending.
    std::optional<upstreamReply> reply;
    SessionMessageDTO user, assistant;
  } done;
  SessionDTO result;
  auto r = store_->store.update([&](File& f) -> Result<void> {
    // Looked up on every run, since another writer may have moved or deleted the session in the
    // meantime.
    int i = findSessionIndex(f.sessions, sessionID);
    if (i < 0) return Fail(plain("chat session not found"));
    SessionDTO s = normalizeSession(f.sessions[static_cast<size_t>(i)]);
    s.Runtime = normalizeRuntime(s.Runtime);
    // The request's mode and model are tried before the session's, so a turn can switch either.
    std::string mode = normalizeSessionMode(fallbackString({request.Mode, s.Mode}));
    if (mode == kModeImage && !attachments->empty()) {
      return Fail(plain("image attachments are only supported in chat mode"));
    }
    std::string model = normalizeModel(s.Runtime, mode, fallbackString({request.Model, s.Model}), entry);
    if (model.empty()) return Fail(plain("model is required"));

    if (!done.reply) {
      SessionMessageDTO user;
      user.ID = uuid::NewV4();
      user.Role = "user";
      user.Content = text;
      user.MessageType = kModeChat;
      user.Attachments = *attachments;
      user.CreatedAt = now();
      // The upstream history is a copy that includes the new message; s.Messages stays as it was
      // until a reply exists.
      std::vector<SessionMessageDTO> history = s.Messages;
      history.push_back(user);
      auto reply = sendUpstreamWithMode(env, token, s.Runtime, mode, model, s.ConversationID, text,
                                        messagesForUpstream(history));
      if (!reply) return Fail(reply.error());
      SessionMessageDTO assistant;
      assistant.ID = uuid::NewV4();
      assistant.Role = "assistant";
      assistant.Content = reply->content;
      assistant.MessageType = fallbackString({reply->messageType, kModeChat});
      assistant.Images = reply->images;
      assistant.Model = fallbackString({reply->model, s.Model});
      assistant.FinishReason = reply->finishReason;
      assistant.Usage = reply->usage;
      assistant.CreatedAt = now();
      done.user = std::move(user);
      done.assistant = std::move(assistant);
      // Moved last because the assistant message copies its fields from the reply above.
      done.reply = std::move(*reply);
    }
    const upstreamReply& reply = *done.reply;
    // From here on the code works from done alone, so a repeated run adds the same two messages,
    // with the same IDs, to the freshly read session.
    s.Messages.push_back(done.user);
    s.Messages.push_back(done.assistant);
    s.ConversationID = reply.conversationID;
    s.Mode = normalizeSessionMode(fallbackString({reply.mode, s.Mode}));
    s.Model = fallbackString({reply.model, s.Model});
    s.UpdatedAt = now();
    if (s.CreatedAt.IsZero()) s.CreatedAt = s.UpdatedAt;
    // Only a title that is still the default is replaced, so a renamed session keeps its name.
    if (isDefaultSessionTitle(s.Title)) s.Title = deriveSessionTitle(text, *attachments);
    // The copy goes into the file before s is moved into result; the other order would store an
    // emptied record.
    f.sessions[static_cast<size_t>(i)] = s;
    result = std::move(s);
    return {};
  });
  if (!r) return Fail(r.error());
  return result;
}

}  // namespace veltrix::chatapp
