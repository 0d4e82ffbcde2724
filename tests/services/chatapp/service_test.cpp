// The chat service against the fake hosted service: the overview's model
// lists, the store's operations, and sending.
#include <algorithm>
#include <set>

#include "base/uuid.h"
#include "desktop/account/device_identity.h"
#include "foundation/buildconfig/buildconfig.h"
#include <thread>

#include "services/chatapp/chat_fixture.h"
#include "services/chatapp/rules.h"

namespace veltrix::chatapp {
namespace {

using json = nlohmann::json;

std::vector<std::string> IDs(const std::vector<ModelDTO>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.ID);
  return out;
}

std::vector<std::string> FallbackIDs() { return IDs(buildFallbackModelDTOs()); }

TEST_F(ChatTest, OverviewReadsBothModelLists) {
  SetServerURL(fake_.BaseURL() + "//");
  OverviewDTO o = Make().GetOverview();
  EXPECT_EQ(o.ToJSON(),
            R"({"mode":"saas","supported":true,"loggedIn":true,"serverURL":")" + fake_.BaseURL() +
                R"(//","defaultRuntime":"chat","runtimes":[{"id":"chat","title":"Chat","models":[)"
                R"({"id":"claude-sonnet-4-5","title":"Claude Sonnet 4.5","inputPrice":3},)"
                R"({"id":"gpt-4o-mini","title":"GPT 4o Mini","inputPrice":0.15,"outputPrice":0.6,"billingMultiplier":1}],)"
                R"("imageModels":[{"id":"openai/gpt-image-1","title":"GPT Image 1"}]}]})");
  auto sent = fake_.RequestsTo("GET", "/api/user/chat-models");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query, "");
  EXPECT_EQ(sent[1].query, "mode=image_generation");
  for (const auto& r : sent) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer vxcanary-access-7f3a9c21");
    EXPECT_FALSE(r.HasHeader("X-Veltrix-Client"));
  }
}

TEST_F(ChatTest, FailedModelListsGiveTheFallback) {
  model_timeout_ = 300ms;
  struct Case {
    const char* name;
    std::function<void()> script;
  } cases[] = {
      {"401", [&] { fake_.Override("GET", "/api/user/chat-models", JSONReply(401, R"({"error":"no"})")); }},
      {"500", [&] { fake_.Override("GET", "/api/user/chat-models", JSONReply(500, R"([{"id":"x"}])")); }},
      {"html",
       [&] {
         fake_.SetScenarioMember("chat_models", R"("<html><body>sign in</body></html>")");
         fake_.SetScenarioMember("image_models", R"("<html><body>sign in</body></html>")");
       }},
      {"timeout",
       [&] {
         auto r = JSONReply(200, R"([{"id":"late"}])");
         r.delay = 3s;
         fake_.Override("GET", "/api/user/chat-models", r);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_.LoadScenario(kChatScenario));
    fake_.ClearOverride("GET", "/api/user/chat-models");
    c.script();
    OverviewDTO o = Make().GetOverview();
    ASSERT_EQ(o.Runtimes.size(), 1u);
    EXPECT_EQ(IDs(o.Runtimes[0].Models), FallbackIDs());
    EXPECT_TRUE(o.Runtimes[0].ImageModels.empty());
    EXPECT_EQ(o.ToJSON().find("imageModels"), std::string::npos);
  }
}

TEST_F(ChatTest, SignedOutOverviewStillAsksWithoutAuthorization) {
  SignIn("");
  OverviewDTO o = Make().GetOverview();
  EXPECT_FALSE(o.LoggedIn);
  auto sent = fake_.RequestsTo("GET", "/api/user/chat-models");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].HasHeader("Authorization"));
  SetServerURL("  ");
  fake_.ClearRequests();
  OverviewDTO none = Make().GetOverview();
  EXPECT_EQ(IDs(none.Runtimes[0].Models), FallbackIDs());
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(ChatTest, StoreOperations) {
  Service& s = Make();
  auto a = s.CreateSession({.Runtime = "codex", .Mode = "", .Model = ""});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Runtime, "chat");
  EXPECT_EQ(a->Mode, "chat");
  EXPECT_EQ(a->Model, "claude-haiku-4-5");
  EXPECT_EQ(a->Title, "New Chat");
  EXPECT_TRUE(uuid::IsValid(a->ID));
  EXPECT_TRUE(a->CreatedAt.Equal(a->UpdatedAt));
  EXPECT_EQ(s.CreateSession({.Mode = " IMAGE_GENERATION"}).error().message(), "model is required");
  auto img = s.CreateSession({.Mode = " IMAGE_GENERATION", .Model = "gpt-image-1"});
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Mode, "image_generation");

  // Newest first, whatever the filter.
  for (const char* filter : {"", "chat", "claude", "anything"}) {
    auto rows = s.ListSessions(filter);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u) << filter;
    EXPECT_EQ((*rows)[0].ID, img->ID);
  }
  auto renamed = s.RenameSession({.SessionID = "  " + a->ID + " ", .Title = " Line\none\t "});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Title, "Line one");
  EXPECT_EQ((*s.ListSessions(""))[0].ID, a->ID);
  EXPECT_EQ(s.RenameSession({.SessionID = "nope", .Title = "  "}).error().message(), "title is required");
  EXPECT_EQ(s.RenameSession({.SessionID = " ", .Title = "x"}).error().message(), "session id is required");
  EXPECT_EQ(s.RenameSession({.SessionID = "nope", .Title = "x"}).error().message(), "chat session not found");
  EXPECT_EQ(s.GetSession("nope").error().message(), "chat session not found");
  EXPECT_EQ(s.GetSession(a->ID)->Title, "Line one");
  EXPECT_EQ(s.DeleteSession(" ").error().message(), "session id is required");
  EXPECT_EQ(s.DeleteSession("nope").error().message(), "chat session not found");
  ASSERT_TRUE(s.DeleteSession(a->ID));
  auto rows = s.ListSessions("");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ID, img->ID);
}

TEST_F(ChatTest, StoredSessionsReadNormalisedAndUnchanged) {
  const std::string stored = R"({
  "version": 1,
  "sessions": [
    {"id": "old", "runtime": "claude", "title": "", "messages": [
       {"id": "m1", "role": "assistant", "content": "", "images": [{"url": "u"}, {"url": "v"}, {"url": "w"}],
        "createdAt": "2026-01-01T00:00:00Z"}],
     "updatedAt": "2026-01-02T10:00:00+02:00"},
    {"id": "same-a", "model": "m", "title": "A", "messages": [], "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-03T00:00:00Z"},
    {"id": "same-b", "model": "m", "title": "B", "messages": [{"id": "x", "role": "user", "content": "hi",
       "attachments": [{"data_url": "data:image/png;base64,AA", "media_type": "image/png"}]}],
     "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-03T00:00:00Z"}
  ]
}
)";
  WriteStore(stored);
  Service& s = Make();
  auto rows = s.ListSessions("");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].ID, "same-a");
  EXPECT_EQ((*rows)[1].ID, "same-b");
  EXPECT_EQ((*rows)[2].ToJSON(),
            R"({"id":"old","runtime":"chat","model":"claude-haiku-4-5","title":"New Chat","preview":"3 images",)"
            R"("messageCount":1,"createdAt":"2026-01-02T10:00:00+02:00","updatedAt":"2026-01-02T10:00:00+02:00"})");
  auto old = s.GetSession("old");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Messages[0].MessageType, "image_generation");
  auto b = s.GetSession("same-b");
  EXPECT_EQ(b->Messages[0].Attachments[0].DataURL, "data:image/png;base64,AA");
  EXPECT_EQ(StoreText(), stored);  // reading writes nothing

  WriteStore("{not json");
  EXPECT_FALSE(s.ListSessions(""));
  EXPECT_FALSE(s.CreateSession({}));
  EXPECT_EQ(StoreText(), "{not json");
}

class ChatSendTest : public ChatTest {
 public:
  SessionDTO NewSession(const std::string& mode = "chat", const std::string& model = "gpt-4o-mini") {
    auto s = service_->CreateSession({.Runtime = "chat", .Mode = mode, .Model = model});
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  }
  std::vector<fakes::RecordedRequest> Sends(const char* path = "/v1/chat/completions") {
    return fake_.RequestsTo("POST", path);
  }
};

TEST_F(ChatSendTest, ChatSendRequestAndStoredTurn) {
  Make();
  SetLocale("zh");
  SessionDTO session = NewSession();
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  auto r = service_->SendChatMessage({.SessionID = session.ID,
                                      .Content = "  Hello there  ",
                                      .Attachments = {{.ID = "a1", .Name = "cat.png", .DataURL = png, .Size = 8}}});
  ASSERT_TRUE(r) << r.error().message();
  auto sent = Sends();
  ASSERT_EQ(sent.size(), 1u);
  const auto& req = sent[0];
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Authorization"), "Bearer vxcanary-access-7f3a9c21");
  EXPECT_EQ(req.Header("User-Agent"), "veltrix-gui/" + buildconfig::Version() + " (linux; " + account::kDeviceArch + ")");
  EXPECT_EQ(req.Header("X-Veltrix-Client"), "veltrix-gui");
  EXPECT_EQ(req.Header("X-Veltrix-Platform"), "linux");
  std::string install = config_->GetGlobal().DeviceInstallID;
  ASSERT_TRUE(uuid::IsValid(install));
  EXPECT_EQ(req.Header("X-Veltrix-Device-Seed"),
            account::buildCampaignDeviceSeed(install, {.Config = config_.get(),
                                                       .MachineID = [] { return std::string("machine-a"); }}));
  EXPECT_FALSE(req.HasHeader("X-Veltrix-Device-Token"));
  EXPECT_EQ(req.Header("Accept-Language"), "zh");
  std::string conv = req.Header("x-conversation-id");
  ASSERT_EQ(conv.rfind("chat-", 0), 0u);
  EXPECT_TRUE(uuid::IsValid(conv.substr(5)));
  EXPECT_EQ(json::parse(req.body), json::parse(R"({"model": "gpt-4o-mini", "stream": false,
      "max_completion_tokens": 4096, "messages": [{"role": "user", "content": [
        {"type": "text", "text": "Hello there"},
        {"type": "image_url", "image_url": {"url": ")" + png + R"("}}]}]})"));

  ASSERT_EQ(r->Messages.size(), 2u);
  const auto& user = r->Messages[0];
  const auto& answer = r->Messages[1];
  EXPECT_EQ(user.Role, "user");
  EXPECT_EQ(user.Content, "Hello there");
  EXPECT_EQ(user.MessageType, "chat");
  ASSERT_EQ(user.Attachments.size(), 1u);
  EXPECT_EQ(user.Attachments[0].MediaType, "image/png");
  EXPECT_FALSE(user.Usage);
  EXPECT_EQ(answer.Role, "assistant");
  EXPECT_EQ(answer.Content, "Echo: Hello there");
  EXPECT_EQ(answer.FinishReason, "stop");
  EXPECT_EQ(answer.Model, "gpt-4o-mini");
  ASSERT_TRUE(answer.Usage);
  EXPECT_EQ(answer.Usage->TotalTokens, 17);
  EXPECT_EQ(r->ConversationID, conv);
  EXPECT_EQ(r->Title, "Hello there");
  EXPECT_EQ(service_->GetSession(session.ID)->ToJSON(), r->ToJSON());

  // The next send keeps the conversation id and sends the whole history,
  // the earlier image included.
  auto next = service_->SendChatMessage({.SessionID = session.ID, .Content = "again"});
  ASSERT_TRUE(next) << next.error().message();
  sent = Sends();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Header("x-conversation-id"), conv);
  json body = json::parse(sent[1].body);
  ASSERT_EQ(body["messages"].size(), 3u);
  EXPECT_TRUE(body["messages"][0]["content"].is_array());
  EXPECT_EQ(body["messages"][1], json::parse(R"({"role": "assistant", "content": "Echo: Hello there"})"));
  EXPECT_EQ(next->Title, "Hello there");
  EXPECT_EQ(next->Messages.size(), 4u);
}

TEST_F(ChatSendTest, FailedFirstSendKeepsNoConversation) {
  Make();
  SessionDTO session = NewSession();
  const std::string before = StoreText();
  fake_.Override("POST", "/v1/chat/completions", JSONReply(500, R"({"error": {"message": "overloaded"}})"));
  auto failed = service_->SendChatMessage({.SessionID = session.ID, .Content = "first"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "overloaded");
  EXPECT_EQ(StoreText(), before);
  fake_.ClearOverride("POST", "/v1/chat/completions");
  ASSERT_TRUE(service_->SendChatMessage({.SessionID = session.ID, .Content = "second"}));
  auto sent = Sends();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].Header("x-conversation-id"), sent[1].Header("x-conversation-id"));
  EXPECT_EQ(service_->GetSession(session.ID)->ConversationID, sent[1].Header("x-conversation-id"));
}

TEST_F(ChatSendTest, ImageModeRules) {
  Make();
  SessionDTO session = NewSession("chat", "");
  const AttachmentDTO png{.DataURL = "data:image/png;base64,AA"};
  EXPECT_EQ(service_->SendChatMessage({.SessionID = session.ID, .Content = "x", .Attachments = {png},
                                       .Mode = "image_generation"})
                .error()
                .message(),
            "image attachments are only supported in chat mode");
  // Without a model the first image model of the overview is taken.
  auto r = service_->SendChatMessage({.SessionID = session.ID, .Content = " a red cube ",
                                      .Mode = "image_generation", .Model = ""});
  ASSERT_TRUE(r) << r.error().message();
  auto sent = Sends("/v1/images/generations");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body),
            json::parse(R"({"model": "claude-haiku-4-5", "prompt": "a red cube", "n": 1})"));
  EXPECT_EQ(r->Mode, "image_generation");
  ASSERT_EQ(r->Messages.size(), 2u);
  EXPECT_EQ(r->Messages[0].MessageType, "chat");
  const auto& answer = r->Messages[1];
  EXPECT_EQ(answer.MessageType, "image_generation");
  EXPECT_EQ(answer.Content, "1 image");
  ASSERT_EQ(answer.Images.size(), 1u);
  EXPECT_EQ(answer.Images[0].DataURL.rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(answer.FinishReason, "");
  ASSERT_TRUE(answer.Usage);
  EXPECT_EQ(answer.Usage->TotalTokens, 0);
  // A later send without a mode stays in image mode.
  ASSERT_TRUE(service_->SendChatMessage({.SessionID = session.ID, .Content = "again"}));
  EXPECT_EQ(Sends("/v1/images/generations").size(), 2u);

  // An image session without a model and no image models listed.
  fake_.SetScenarioMember("image_models", "[]");
  auto bare = service_->CreateSession({.Mode = "image_generation", .Model = "m"});
  ASSERT_TRUE(bare);
  WriteStore(R"({"version": 1, "sessions": [{"id": "s", "mode": "image_generation", "messages": []}]})");
  EXPECT_EQ(service_->SendChatMessage({.SessionID = "s", .Content = "x"}).error().message(), "model is required");
}

TEST_F(ChatSendTest, ErrorTextTable) {
  Make();
  SessionDTO session = NewSession();
  const std::string before = StoreText();
  struct Case {
    const char* name;
    std::function<void()> script;
    SendMessageRequestDTO req;
    std::string error;  // whole text, or a prefix ending in ": "
  } cases[] = {
      {"blank session", [] {}, {.SessionID = " ", .Content = "x"}, "chat session not found"},
      {"no text", [] {}, {.SessionID = session.ID, .Content = "  "}, "message is required"},
      {"bad attachment", [] {}, {.SessionID = session.ID, .Attachments = {{.DataURL = "data:image/bmp;base64,A"}}},
       "unsupported image type"},
      {"plain text error", [&] { fake_.Override("POST", "/v1/chat/completions", JSONReply(503, "busy now")); },
       {.SessionID = session.ID, .Content = "x"}, "busy now"},
      {"empty error", [&] { fake_.Override("POST", "/v1/chat/completions", JSONReply(502, "")); },
       {.SessionID = session.ID, .Content = "x"}, "request failed (status 502)"},
      {"not json", [&] { fake_.Override("POST", "/v1/chat/completions", JSONReply(200, "<html>")); },
       {.SessionID = session.ID, .Content = "x"}, "failed to parse response: "},
      {"empty answer",
       [&] { fake_.Override("POST", "/v1/chat/completions", JSONReply(200, R"({"choices": [{"message": {}}]})")); },
       {.SessionID = session.ID, .Content = "x"}, "model returned an empty response"},
      {"locale with a line break", [&] { SetLocale("en\r\nX-Evil: 1"); }, {.SessionID = session.ID, .Content = "x"},
       "failed to create request: "},
      {"down", [&] { SetServerURL(fakes::FakeHttpServer().BaseURL()); }, {.SessionID = session.ID, .Content = "x"},
       "request failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    auto r = service_->SendChatMessage(c.req);
    ASSERT_FALSE(r);
    if (c.error.back() == ' ') {
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(StoreText(), before);
    fake_.ClearOverride("POST", "/v1/chat/completions");
    SetLocale("en");
    SetServerURL(fake_.BaseURL());
  }
  SignIn("");
  EXPECT_EQ(service_->SendChatMessage({.SessionID = session.ID, .Content = "x"}).error().message(), "not logged in");
  EXPECT_EQ(StoreText(), before);
}

TEST_F(ChatSendTest, AttachmentOnlySendAndRenamedTitle) {
  Make();
  SessionDTO session = NewSession();
  ASSERT_TRUE(service_->RenameSession({.SessionID = session.ID, .Title = "Mine"}));
  auto r = service_->SendChatMessage(
      {.SessionID = session.ID, .Content = "   ",
       .Attachments = {{.Name = " pic.png ", .MediaType = "image/png", .DataURL = "data:image/png;base64,AA"}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Title, "Mine");
  EXPECT_EQ(r->Messages[0].Content, "");
  json body = json::parse(Sends()[0].body);
  EXPECT_EQ(body["messages"][0]["content"],
            json::parse(R"([{"type": "image_url", "image_url": {"url": "data:image/png;base64,AA"}}])"));
}

TEST_F(ChatSendTest, ConcurrentSendsKeepEveryMessage) {
  Make();
  SessionDTO session = NewSession();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto r = service_->SendChatMessage({.SessionID = session.ID, .Content = "m" + std::to_string(i)});
      EXPECT_TRUE(r) << r.error().message();
    });
  }
  for (auto& t : threads) t.join();
  auto s = service_->GetSession(session.ID);
  ASSERT_EQ(s->Messages.size(), 8u);
  std::set<std::string> convs;
  for (const auto& req : Sends()) convs.insert(req.Header("x-conversation-id"));
  EXPECT_EQ(convs.size(), 1u);
  // The last request carried the three turns before it.
  EXPECT_EQ(json::parse(Sends().back().body)["messages"].size(), 7u);
}

}  // namespace
}  // namespace veltrix::chatapp
