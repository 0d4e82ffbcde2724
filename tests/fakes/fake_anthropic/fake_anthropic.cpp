/*
 * Serves canned model replies over loopback HTTP and records what clients sent. Start registers
 * two handlers, binds a port and runs the server on its own thread; the messages handler parses a
 * body, records it, picks a reply from the last user text and streams it as server-sent events.
 * Handlers, streams and waiting tests meet in the Shared block under its mutex, where requests and
 * deltas grow together so that one index fits both. Its condition variable wakes tests waiting for
 * progress and slow streams that Stop wants to end.
 */
#include "fakes/fake_anthropic/fake_anthropic.h"
#include "support/canary.h"
#include "support/offline_agents.h"

#include <httplib.h>

#include <atomic>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace veltrix::fakes {

// Handlers and stream callbacks each hold a shared_ptr to this block, so it lives as long as the
// last of them. Every field is read and written under mu.
struct FakeAnthropic::Shared {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<AnthropicRequest> requests;
  // Per streamed request (same index as `requests`): text deltas sent so far.
  std::vector<int> deltas;
  int seq = 0;
};

namespace {

using json = nlohmann::json;

std::string Esc(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Cuts out each reminder from its opening tag to the next closing tag, then trims the ends:
// "a<system-reminder>x</system-reminder> b" gives "a b". An opening tag with no closing tag ends
// the loop and stays in the text. Text of blanks only gives an empty string.
std::string StripReminders(std::string t) {
  const std::string open = "<system-reminder>", close = "</system-reminder>";
  for (;;) {
    size_t a = t.find(open);
    if (a == std::string::npos) break;
    size_t b = t.find(close, a);
    if (b == std::string::npos) break;
    t.erase(a, b + close.size() - a);
  }
  size_t s = t.find_first_not_of(" \t\r\n");
  if (s == std::string::npos) return "";
  size_t e = t.find_last_not_of(" \t\r\n");
  return t.substr(s, e - s + 1);
}

// Plain texts of a message content, tool results as "[tool_result] text".
std::vector<std::string> TextsOf(const json& content) {
  std::vector<std::string> out;
  if (content.is_string()) {
    out.push_back(content.get<std::string>());
    return out;
  }
  if (!content.is_array()) return out;
  for (const auto& b : content) {
    if (!b.is_object()) continue;
    std::string type = b.value("type", "");
    if (type == "text" && b.contains("text") && b["text"].is_string()) {
      out.push_back(b["text"].get<std::string>());
    } else if (type == "tool_result") {
      std::string inner;
      if (b.contains("content")) {
        if (b["content"].is_string()) {
          inner = b["content"].get<std::string>();
        } else {
          // A tool result can hold its own list of blocks, so the same function reads them and the
          // texts are joined with spaces.
          for (const auto& t : TextsOf(b["content"])) inner += (inner.empty() ? "" : " ") + t;
        }
      }
      bool err = b.contains("is_error") && b["is_error"].is_boolean() && b["is_error"].get<bool>();
      // Callers tell tool results from typed text by this "[tool_result" prefix, so both places
      // must change together.
      out.push_back(std::string("[tool_result") + (err ? " is_error" : "") + "] " + inner);
    }
  }
  return out;
}

// The blank line ends the event. The data must hold no raw line break, which is why inserted text
// goes through Esc first.
std::string Event(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

}  // namespace

FakeAnthropic::FakeAnthropic() : FakeAnthropic(Options{}) {}

FakeAnthropic::FakeAnthropic(Options opts)
    : opts_(opts), server_(std::make_unique<httplib::Server>()), shared_(std::make_shared<Shared>()) {}

FakeAnthropic::~FakeAnthropic() { Stop(); }

std::string FakeAnthropic::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<AnthropicRequest> FakeAnthropic::Requests() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->requests;
}

// The condition is tested before the first wait, so a stream that already got far enough counts at
// once. Returns false when the timeout passes first.
bool FakeAnthropic::WaitForStream(const std::string& needle, int deltas, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(shared_->mu);
  return shared_->cv.wait_for(lock, timeout, [&] {
    for (size_t i = 0; i < shared_->requests.size(); ++i) {
      if (shared_->requests[i].stream && shared_->requests[i].last_user_text.find(needle) != std::string::npos &&
          shared_->deltas[i] >= deltas) {
        return true;
      }
    }
    return false;
  });
}

// The base URL contains the bound port, so this is useful only after Start has succeeded.
std::vector<std::string> FakeAnthropic::ClaudeEnv(const std::string& home) const {
  std::vector<std::string> env = {
      "ANTHROPIC_BASE_URL=" + BaseURL(),
      "ANTHROPIC_API_KEY=" + std::string(testsupport::canary::kAnthropicKey),
      "HOME=" + home,
  };
  const auto& offline = testsupport::ClaudeOfflineEnv();
  env.insert(env.end(), offline.begin(), offline.end());
  return env;
}

bool FakeAnthropic::Start() {
  // A second call while the server runs keeps the existing port and thread.
  if (thread_.joinable()) return true;
  // The handlers capture these copies instead of this, so a running stream does not reach into the
  // FakeAnthropic object.
  std::shared_ptr<Shared> sh = shared_;
  Options opts = opts_;

  auto other = [sh](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(sh->mu);
      AnthropicRequest r;
      r.method = req.method;
      r.path = req.path;
      r.body = req.body;
      r.authorization = req.get_header_value("Authorization");
      r.has_x_api_key = req.has_header("x-api-key");
      sh->requests.push_back(r);
      // This request never streams, but it needs an entry here too; without it later indexes into
      // deltas would be shifted against requests.
      sh->deltas.push_back(0);
    }
    if (req.method == "POST" && req.path.rfind("/v1/messages/count_tokens", 0) == 0) {
      res.set_content("{\"input_tokens\":10}", "application/json");
    } else {
      res.set_content("{}", "application/json");
    }
  };

  auto messages = [sh, opts](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    // A body that is not a JSON object is treated as an empty one, so the request is still
    // recorded and gets the non-streamed reply.
    if (body.is_discarded() || !body.is_object()) body = json::object();
    AnthropicRequest r;
    r.method = req.method;
    r.path = req.path;
    r.body = req.body;
    r.authorization = req.get_header_value("Authorization");
    r.has_x_api_key = req.has_header("x-api-key");
    r.stream = body.contains("stream") && body["stream"].is_boolean() && body["stream"].get<bool>();
    std::string model = body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>()
                                                                             : "claude-x";
    std::vector<std::string> user_texts;
    json last_user = json::object();
    if (body.contains("messages") && body["messages"].is_array()) {
      for (const auto& m : body["messages"]) {
        if (!m.is_object() || m.value("role", "") != "user") continue;
        last_user = m;
        for (const auto& t : TextsOf(m.value("content", json()))) {
          std::string s = StripReminders(t);
          // Collects one entry per text block over all user messages, each cut to 80 bytes, for
          // the RECALL reply. A message with two text blocks adds two entries; tool results are
          // left out.
          if (!s.empty() && s.rfind("[tool_result", 0) != 0) user_texts.push_back(s.substr(0, 80));
        }
      }
    }
    std::string last_text;
    for (const auto& t : TextsOf(last_user.value("content", json()))) {
      std::string s = StripReminders(t);
      if (s.empty()) continue;
      if (!last_text.empty()) last_text += " ";
      last_text += s;
      if (s.rfind("[tool_result", 0) == 0) {
        r.has_tool_result = true;
        // With several tool results in one message, the last one's text is kept here, while
        // last_text holds them all.
        r.tool_result_text = s;
      }
    }
    r.last_user_text = last_text;
    size_t index;
    int seq;
    {
      std::lock_guard<std::mutex> lock(sh->mu);
      // seq counts messages requests only and feeds the ids; index is the position among all
      // recorded requests. If a count_tokens call comes first, the first message gets seq 1 and
      // index 1.
      seq = ++sh->seq;
      index = sh->requests.size();
      sh->requests.push_back(r);
      sh->deltas.push_back(0);
    }
    // Recording alone can satisfy a WaitForStream call that asks for zero deltas.
    sh->cv.notify_all();

    if (!r.stream) {
      res.set_content("{\"id\":\"msg_1\",\"type\":\"message\",\"role\":\"assistant\",\"model\":" + Esc(model) +
                          ",\"content\":[{\"type\":\"text\",\"text\":\"ok\"}],\"stop_reason\":\"end_turn\","
                          "\"stop_sequence\":null,\"usage\":{\"input_tokens\":5,\"output_tokens\":1}}",
                      "application/json");
      return;
    }
    // The tool result check ends the exchange: a result whose text happens to contain USE_TOOL
    // must not trigger another tool call.
    const bool want_tool = last_text.find("USE_TOOL") != std::string::npos && !r.has_tool_result;
    const bool slow = last_text.find("SLOW") != std::string::npos && !r.has_tool_result;
    std::vector<std::string> words;
    if (r.has_tool_result) {
      // last_text still carries its "[tool_result]" mark here, and is cut to 300 bytes.
      words = {"Tool ", "result ", "seen: ", last_text.substr(0, 300)};
    } else if (last_text.find("RECALL") != std::string::npos) {
      std::string joined;
      for (const auto& t : user_texts) joined += (joined.empty() ? "" : " | ") + t;
      words = {"I ", "remember ", std::to_string(user_texts.size()) + " user messages: ", joined};
    } else if (slow) {
      for (int i = 0; i < opts.slow_deltas; ++i) words.push_back("slow" + std::to_string(i) + " ");
    } else {
      words = {"Hello ", "from ", "the ", "fake ", "model."};
    }

    res.set_header("cache-control", "no-cache");
    // The provider runs after this handler has returned, so it captures everything by value. One
    // call writes the whole stream.
    res.set_chunked_content_provider(
        "text/event-stream",
        [sh, opts, want_tool, slow, words, model, seq, index](size_t, httplib::DataSink& sink) {
          // Returns false once the client can no longer be written to; the && chains and ok then
          // skip all remaining events.
          auto send = [&](const std::string& name, const std::string& data) {
            std::string ev = Event(name, data);
            return sink.is_writable() && sink.write(ev.data(), ev.size());
          };
          std::string msg_id = "msg_fake_" + std::to_string(seq);
          bool ok = send("message_start",
                         "{\"type\":\"message_start\",\"message\":{\"id\":\"" + msg_id +
                             "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":" + Esc(model) +
                             ",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":"
                             "{\"input_tokens\":12,\"output_tokens\":1}}}");
          if (ok && want_tool) {
            // The tool input is JSON sent inside a JSON string, so Esc escapes it a second time
            // below.
            std::string input =
                "{\"command\":\"echo hi > made_by_tool.txt && cat made_by_tool.txt\",\"description\":\"write a file\"}";
            ok = send("content_block_start",
                      "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_use\","
                      "\"id\":\"toolu_" +
                          std::to_string(seq) + "\",\"name\":\"Bash\",\"input\":{}}}") &&
                 send("content_block_delta",
                      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"input_json_delta\","
                      "\"partial_json\":" +
                          Esc(input) + "}}") &&
                 send("content_block_stop", "{\"type\":\"content_block_stop\",\"index\":0}") &&
                 send("message_delta",
                      "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\",\"stop_sequence\":null},"
                      "\"usage\":{\"output_tokens\":20}}");
          } else if (ok) {
            ok = send("content_block_start",
                      "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\","
                      "\"text\":\"\"}}");
            for (const auto& w : words) {
              if (!ok) break;
              if (slow) {
                std::unique_lock<std::mutex> lock(sh->mu);
                // Returns true only when stopping is set; running into the timeout is the normal
                // pause between deltas. Other notifications merely recheck the flag. With the
                // defaults, 40 deltas 250 ms apart take about ten seconds. The lock is released
                // before the write.
                if (sh->cv.wait_for(lock, opts.slow_delta, [&] { return sh->stopping; })) {
                  ok = false;
                  break;
                }
              }
              ok = send("content_block_delta",
                        "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
                        "\"text\":" +
                            Esc(w) + "}}");
              if (ok) {
                std::lock_guard<std::mutex> lock(sh->mu);
                // Counted only after the write succeeded, so a waiting test never sees a delta
                // that was not sent.
                sh->deltas[index]++;
              }
              sh->cv.notify_all();
            }
            ok = ok && send("content_block_stop", "{\"type\":\"content_block_stop\",\"index\":0}") &&
                 send("message_delta",
                      "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\",\"stop_sequence\":null},"
                      "\"usage\":{\"output_tokens\":" +
                          std::to_string(words.size()) + "}}");
          }
          if (ok) ok = send("message_stop", "{\"type\":\"message_stop\"}");
          if (ok) sink.done();
          return ok;
        });
  };

  // The server tries handlers in the order they were added, so this exact path must come before
  // the catch-all patterns.
  server_->Post("/v1/messages", messages);
  server_->Post(".*", other);
  server_->Get(".*", other);
  // Idle kept-open connections are dropped after a second, so they do not hold a worker for long.
  server_->set_keep_alive_timeout(1);
  // Binding happens on the caller's thread, so the port is known when Start returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    port_ = 0;
    return false;
  }
  thread_ = std::thread([srv = server_.get()] { srv->listen_after_bind(); });
  return true;
}

// The flag is set under the mutex so that a slow stream about to sleep cannot miss it. Waking the
// streams comes before the join, which would otherwise wait for their remaining pauses. A second
// call finds no joinable thread and does nothing more.
void FakeAnthropic::Stop() {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

}  // namespace veltrix::fakes
