// The pure rules: model titles and lists, text helpers, attachments,
// previews, titles, the tolerant readers and the upstream shapes.
#include <gtest/gtest.h>

#include "base/gojson.h"
#include "services/chatapp/rules.h"

namespace veltrix::chatapp {
namespace {

using json = nlohmann::json;

// The title comes from the id, and the name is used only when the id yields no words, as with
// "---". A provider prefix up to the slash is dropped, but "models/" has nothing after the slash
// and so keeps it.
TEST(ChatRules, ModelTitleTable) {
  // Claude ids with a family join two version numbers with a dot, and a leading version moves
  // behind the family: "claude-3-5-sonnet-latest" becomes "Claude Sonnet 3.5 Latest". A single
  // leading number stays where it is, as in "Claude 3 Haiku". Short ids such as "o3" and "m1" keep
  // their lower case.
  struct Case {
    const char* id;
    const char* name;
    const char* title;
  } cases[] = {
      {"claude-sonnet-4-5", "", "Claude Sonnet 4.5"},
      {"claude-3-5-sonnet-latest", "", "Claude Sonnet 3.5 Latest"},
      {"claude-sonnet-4-123", "", "Claude Sonnet 4.123"},
      {"claude-3-haiku", "", "Claude 3 Haiku"},
      {"claude-3-5", "", "Claude 3 5"},
      {"claude", "", "Claude"},
      {"anthropic/claude-sonnet-4.5", "", "Claude Sonnet 4.5"},
      {"gpt-4o-mini", "", "GPT 4o Mini"},
      {"o3-mini", "", "o3 Mini"},
      {"Claude_Opus_4_1", "", "Claude Opus 4.1"},
      {"openai/gpt-image-1", "", "GPT Image 1"},
      {"GPT", "", "GPT"},
      {"deepseek-chat", "", "DeepSeek Chat"},
      {"chatgpt-4o-latest", "", "Chatgpt 4o Latest"},
      {"gemini-2.5-pro", "", "Gemini 2.5 Pro"},
      {"qwen_max", "", "Qwen Max"},
      {"dall-e-3", "", "Dall E 3"},
      {"---", "My Model", "My Model"},
      {"m1", "", "m1"},
      {"x-1.2.3", "", "X 1.2.3"},
      {"models/", "", "Models/"},
      {"", "", ""},
      {"gpt-4o", "Ignored Name", "GPT 4o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(modelDisplayTitle(c.id, c.name), c.title);
  }
}

TEST(ChatRules, ModelListShapesAndNumbers) {
  // A "data" value that is not an array gives way to "models", but an empty "data" array counts
  // and yields no models. Ids are trimmed before duplicates are dropped, a name stands in for a
  // missing id, and entries that are not objects are skipped. Text that is not a model list gives
  // an empty result and no error.
  struct Case {
    const char* body;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"data": {"x": 1}, "models": [{"id": "m1"}]})", {"m1"}},
      {R"({"data": [], "models": [{"id": "m1"}]})", {}},
      {R"([{"id": "b"}, {"id": " b "}, {"name": "  Fast Model  "}, 5, {"id": 7}, {"id": "a"}])", {"a", "b", "Fast Model"}},
      {R"("text")", {}},
      {R"(<html>oops</html>)", {}},
      {R"({"items": [{"id": "a"}]})", {}},
  };
  // The order is compared as well. Plain byte order of the ids would put "Fast Model" before "a",
  // yet it is expected last.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<std::string> ids;
    for (const auto& m : parseModelList(c.body)) ids.push_back(m.ID);
    EXPECT_EQ(ids, c.ids);
  }
  auto models = parseModelList(
      R"([{"id": "p", "input_price": 3, "output_price": "3", "billing_multiplier": null}, {"name": " Fast Model "}])");
  // Guards the indexing below. The entry without an id was given second but comes first, because
  // "Fast Model" sorts before "P".
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].Title, "Fast Model");
  EXPECT_EQ(models[1].ID, "p");
  EXPECT_EQ(models[1].InputPrice, 3.0);
  // A price sent as a string is left unset and not converted, and null does the same. Unset
  // numbers are then omitted from the JSON below.
  EXPECT_FALSE(models[1].OutputPrice);
  EXPECT_FALSE(models[1].BillingMultiplier);
  gojson::Writer w;
  models[1].WriteJSON(w);
  EXPECT_EQ(w.Take(), R"({"id":"p","title":"P","inputPrice":3})");
}

TEST(ChatRules, FallbackListOrderAndDefault) {
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : buildFallbackModelDTOs()) {
    got.emplace_back(m.ID, m.Title);
    EXPECT_FALSE(m.InputPrice || m.OutputPrice || m.BillingMultiplier);
  }
  std::vector<std::pair<std::string, std::string>> want{
      {"claude-haiku-4-5", "Claude Haiku 4.5"}, {"claude-opus-4-6", "Claude Opus 4.6"},
      {"claude-sonnet-4-6", "Claude Sonnet 4.6"}, {"gpt-5-codex", "GPT 5 Codex"},
      {"gpt-5.2-codex", "GPT 5.2 Codex"},       {"gpt-5.3-codex", "GPT 5.3 Codex"},
      {"gpt-5.3-codex-spark", "GPT 5.3 Codex Spark"}, {"gpt-5.4", "GPT 5.4"},
      {"gpt-5.4-mini", "GPT 5.4 Mini"},
  };
  EXPECT_EQ(got, want);
  // With no runtime entry, the first model of the fallback list is the default, so reordering that
  // list would change it. Image mode has no such fallback and stays empty.
  EXPECT_EQ(normalizeModel("chat", "chat", "", nullptr), "claude-haiku-4-5");
  EXPECT_EQ(normalizeModel("chat", "image_generation", "", nullptr), "");
  RuntimeDTO entry{.ID = "chat", .Models = {{.ID = "c1"}}, .ImageModels = {{.ID = "i1"}}};
  // With an entry, the mode picks which of its lists supplies the first model, after trimming and
  // ignoring case. A model given by the caller wins even if neither list contains it.
  EXPECT_EQ(normalizeModel("chat", " IMAGE_GENERATION", "", &entry), "i1");
  EXPECT_EQ(normalizeModel("chat", "chat", " given ", &entry), "given");
}

TEST(ChatRules, TextHelpers) {
  EXPECT_EQ(singleLine("  a\r\n b\t\tc  "), "a b c");
  // The limit does not count the dots: 100 characters become 88 plus "...", 91 in all.
  EXPECT_EQ(truncateText(std::string(100, 'x'), 88), std::string(88, 'x') + "...");
  EXPECT_EQ(truncateText("  short  ", 88), "short");
  // Titles are cut at 48 characters. Blank text falls back to the attachment's name, and a blank
  // name to "New Chat".
  EXPECT_EQ(deriveSessionTitle(std::string(49, 'y'), {}), std::string(48, 'y') + "...");
  EXPECT_EQ(deriveSessionTitle("  ", {{.Name = "  cat.png  "}}), "cat.png");
  EXPECT_EQ(deriveSessionTitle("", {{.Name = ""}}), "New Chat");
  EXPECT_EQ(fallbackString({"  ", " x "}), "x");
  EXPECT_EQ(normalizeSessionMode(" Image_Generation "), "image_generation");
  EXPECT_EQ(normalizeSessionMode("video"), "chat");
  // Whitespace is collapsed before the comparison, so a line break inside "New Chat" still counts
  // as the default title.
  for (const char* t : {"", "  ", "New Chat", " New\nChat "}) EXPECT_TRUE(isDefaultSessionTitle(t)) << t;
  EXPECT_FALSE(isDefaultSessionTitle("Mine"));
  // A blank filter stays blank, while another runtime name is mapped to "chat".
  EXPECT_EQ(normalizeRuntimeFilter(" "), "");
  EXPECT_EQ(normalizeRuntimeFilter("claude"), "chat");
}

TEST(ChatRules, AttachmentRules) {
  const std::string png = "data:image/png;base64,AAAA";
  // An empty error means the attachment is accepted. When MediaType is blank the type is taken
  // from the data URL, and when given it must agree with it. That is why the same URL without the
  // base64 marker fails as "unsupported image type" in one case and "invalid image payload" in the
  // other.
  struct Case {
    AttachmentDTO in;
    std::string error;
  } cases[] = {
      {{.ID = " a1 ", .Name = " n ", .MediaType = "IMAGE/PNG", .DataURL = "  " + png + " "}, ""},
      {{.DataURL = "data:image/jpeg;base64,AAAA"}, ""},
      {{.DataURL = "   "}, "image data is required"},
      {{.MediaType = "image/png", .DataURL = "data:image/jpeg;base64,AAAA"}, "invalid image payload"},
      {{.DataURL = "data:image/png,AAAA"}, "unsupported image type"},
      {{.MediaType = "image/png", .DataURL = "data:image/png,AAAA"}, "invalid image payload"},
      {{.DataURL = "data:image/bmp;base64,AAAA"}, "unsupported image type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.DataURL);
    auto r = normalizeAttachment(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto first = normalizeAttachment(cases[0].in);
  EXPECT_EQ(first->ID, "a1");
  EXPECT_EQ(first->Name, "n");
  EXPECT_EQ(first->MediaType, "image/png");
  EXPECT_EQ(first->DataURL, png);
  EXPECT_EQ(normalizeAttachment(cases[1].in)->MediaType, "image/jpeg");

  // The data is invalid too, so this message shows that the count is checked before the contents.
  // Six is the largest number accepted.
  std::vector<AttachmentDTO> seven(7, AttachmentDTO{.DataURL = "bad"});
  EXPECT_EQ(normalizeAttachments(seven).error().message(), "too many image attachments");
  std::vector<AttachmentDTO> six(6, AttachmentDTO{.DataURL = png});
  EXPECT_TRUE(normalizeAttachments(six));
}

TEST(ChatRules, TolerantReaders) {
  // Several spellings of a key are tried in turn. Null or a wrong type moves on to the next
  // spelling, but an empty string counts as found, so "DataURL" is then ignored. A size of 12.9 is
  // cut to 12, and a size given as a string is not read.
  struct Case {
    const char* json;
    AttachmentDTO want;
  } cases[] = {
      {R"({"data_url": "d", "media_type": "m"})", {.MediaType = "m", .DataURL = "d"}},
      {R"({"dataURL": null, "DataURL": "D", "size": 12.9})", {.DataURL = "D", .Size = 12}},
      {R"({"dataURL": "", "DataURL": "D", "size": "12"})", {.DataURL = ""}},
      {R"({"dataURL": 5, "dataUrl": "u", "ID": "i", "Name": "n", "dataType": "t", "Size": 4})",
       {.ID = "i", .Name = "n", .MediaType = "t", .DataURL = "u", .Size = 4}},
      {R"(null)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto a = AttachmentDTO::FromJSON(json::parse(c.json));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->ID, c.want.ID);
    EXPECT_EQ(a->Name, c.want.Name);
    EXPECT_EQ(a->MediaType, c.want.MediaType);
    EXPECT_EQ(a->DataURL, c.want.DataURL);
    EXPECT_EQ(a->Size, c.want.Size);
  }
  // Null reads as an empty attachment, but an array is an error.
  EXPECT_FALSE(AttachmentDTO::FromJSON(json::parse("[1]")));

  // The same search applies to whole lists: [1] holds no valid attachment, so the reader goes on
  // to "Attachments".
  auto req = SendMessageRequestDTO::FromJSON(
      json::parse(R"({"sessionID": "s", "Content": "hi", "mode": 3, "Mode": "chat", "attachments": [1],
                      "Attachments": [{"dataUrl": "x"}]})"));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->SessionID, "s");
  EXPECT_EQ(req->Content, "hi");
  EXPECT_EQ(req->Mode, "chat");
  ASSERT_EQ(req->Attachments.size(), 1u);
  EXPECT_EQ(req->Attachments[0].DataURL, "x");
  // With no other spelling to try, a malformed list leaves the attachments empty and does not fail
  // the request.
  auto malformed = SendMessageRequestDTO::FromJSON(json::parse(R"({"attachments": [1]})"));
  ASSERT_TRUE(malformed);
  EXPECT_TRUE(malformed->Attachments.empty());
  EXPECT_FALSE(SendMessageRequestDTO::FromJSON(json::parse(R"([{"sessionId": "s"}])")));
}

TEST(ChatRules, PreviewsAndNormalisation) {
  auto msg = [](std::string content, size_t attachments, size_t images) {
    SessionMessageDTO m;
    m.Content = std::move(content);
    m.Attachments.resize(attachments);
    m.Images.resize(images);
    return m;
  };
  // The preview comes from the newest message that has something to show. Text wins over image
  // counts, and a message with just whitespace and no images is passed over, which gives "before"
  // below.
  EXPECT_EQ(sessionPreview({msg("a", 0, 0), msg("", 0, 3)}), "3 images");
  EXPECT_EQ(sessionPreview({msg("", 2, 0)}), "2 images");
  EXPECT_EQ(sessionPreview({msg(" text ", 2, 0)}), "text");
  EXPECT_EQ(sessionPreview({msg("before", 0, 0), msg("  ", 0, 0)}), "before");
  EXPECT_EQ(sessionPreview({msg("", 0, 1)}), "1 image");
  EXPECT_EQ(sessionPreview({}), "");

  // CreatedAt, Mode and Model are left unset so that normalising has to fill them. The creation
  // time is taken from UpdatedAt, and the type of each message depends on whether it has images.
  SessionDTO s;
  s.Runtime = "codex";
  s.Title = "a\n\tb";
  s.UpdatedAt = gotime::FromUnix(1000);
  s.Messages = {msg("x", 0, 0), msg("", 0, 1)};
  SessionDTO n = normalizeSession(s);
  EXPECT_EQ(n.Runtime, "chat");
  EXPECT_EQ(n.Mode, "chat");
  EXPECT_EQ(n.Model, "claude-haiku-4-5");
  EXPECT_EQ(n.Title, "a b");
  EXPECT_EQ(n.Messages[0].MessageType, "chat");
  EXPECT_EQ(n.Messages[1].MessageType, "image_generation");
  EXPECT_TRUE(n.CreatedAt.Equal(s.UpdatedAt));
}

TEST(ChatRules, UpstreamShapes) {
  // History: blank roles and empty messages are left out; attachments go as parts.
  std::vector<SessionMessageDTO> stored(4);
  stored[0].Role = "user";
  stored[0].Content = " hi ";
  stored[1].Role = "assistant";
  stored[1].Content = "1 image";
  stored[2].Role = "user";
  stored[2].Attachments = {{.DataURL = ""}};
  stored[3].Role = "";
  stored[3].Content = "lost";
  auto history = messagesForUpstream(stored);
  // Dropping happens in two steps. The blank role goes here, leaving three messages, while the one
  // whose attachment has no data goes in openAIMessages, leaving two.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(gojson::Marshal(openAIMessages(history)),
            R"([{"content":"hi","role":"user"},{"content":"1 image","role":"assistant"}])");
  // Blank text adds no text part, so the image stands alone.
  auto parts = openAIMessageContent("user", "  ", {{.DataURL = "data:image/png;base64,AA"}});
  EXPECT_EQ(gojson::Marshal(*parts), R"([{"image_url":{"url":"data:image/png;base64,AA"},"type":"image_url"}])");

  // Plain strings, "text" and "content" are all accepted and trimmed, then joined with a blank
  // line between them. The number is skipped.
  EXPECT_EQ(extractOpenAIContent(json::parse(R"([{"type": "text", "text": "a"}, " b ", {"content": "c"}, 5])")),
            "a\n\nb\n\nc");
  // Either pair of token names is read. A total that is missing or zero is replaced by the sum, 10
  // + 5 = 15, while a given total of 20 is kept even when the parts do not add up to it. Fractions
  // are cut off, and a count sent as a string reads as 0.
  struct UsageCase {
    const char* reply;
    int64_t in, out, total;
  } usages[] = {
      {R"({"usage": {"prompt_tokens": 10, "completion_tokens": 5}})", 10, 5, 15},
      {R"({"usage": {"input_tokens": 3, "output_tokens": 4, "total_tokens": 0}})", 3, 4, 7},
      {R"({"usage": {"input_tokens": 3.9, "output_tokens": "4", "total_tokens": 20}})", 3, 0, 20},
      {R"({})", 0, 0, 0},
  };
  for (const auto& u : usages) {
    auto got = extractOpenAIUsage(json::parse(u.reply));
    EXPECT_EQ(got.InputTokens, u.in) << u.reply;
    EXPECT_EQ(got.OutputTokens, u.out) << u.reply;
    EXPECT_EQ(got.TotalTokens, u.total) << u.reply;
  }
  // The entry with neither data nor a URL is dropped, so three entries give two images. Bare
  // base64 is trimmed and wrapped as a PNG data URL.
  auto images = extractOpenAIImages(json::parse(
      R"({"data": [{"b64_json": " QQ== "}, {"revised_prompt": "none"}, {"url": "https://x/a.png", "revised_prompt": " p "}]})"));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].DataURL, "data:image/png;base64,QQ==");
  EXPECT_EQ(images[1].URL, "https://x/a.png");
  EXPECT_EQ(images[1].RevisedPrompt, "p");

  // Text inside an "error" object wins over the outer "message", but a plain "error" string loses
  // to it. A body that is not JSON is used as it stands, and an empty one falls back to the
  // status.
  struct ErrorCase {
    const char* body;
    int status;
    const char* text;
  } errors[] = {
      {R"({"error": {"message": " quota exceeded "}})", 500, "quota exceeded"},
      {R"({"error": {"error": "inner"}, "message": "outer"})", 500, "inner"},
      {R"({"error": "flat", "message": "msg"})", 400, "msg"},
      {R"({"error": "flat"})", 400, "flat"},
      {"plain text failure", 503, "plain text failure"},
      {"", 502, "request failed (status 502)"},
  };
  for (const auto& e : errors) EXPECT_EQ(extractErrorMessage(e.body, e.status), e.text) << e.body;

  EXPECT_EQ(parseResponse("chat", "chat", "m", "c", R"({"choices": [{"message": {"content": "  "}}]})")
                .error()
                .message(),
            "model returned an empty response");
  EXPECT_EQ(parseResponse("chat", "image_generation", "m", "c", R"({"data": []})").error().message(),
            "model returned no images");
  // Searching backwards from position 0 tests for the prefix alone, as the rest of the text comes
  // from the parser.
  EXPECT_EQ(parseResponse("chat", "chat", "m", "c", "nope").error().message().rfind("failed to parse response: ", 0),
            0u);
  // A bare null is valid JSON, so it gets past parsing and is reported as an empty response.
  EXPECT_EQ(parseResponse("chat", "chat", "m", "c", "null").error().message(), "model returned an empty response");
  // Images come without text, so the content is made from their number, in the same wording the
  // previews use.
  auto two = parseResponse("chat", "image_generation", "m", "c", R"({"data": [{"url": "a"}, {"b64_json": "b"}]})");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->content, "2 images");
  EXPECT_EQ(two->messageType, "image_generation");
}

}  // namespace
}  // namespace veltrix::chatapp
