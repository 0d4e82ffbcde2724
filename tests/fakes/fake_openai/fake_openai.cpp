/*
 * Answers each POST to /v1/responses with a scripted event stream chosen from the request body,
 * and logs a digest of the request for the test to inspect. The handler parses the body, appends
 * an OpenAIRequest to the shared state, picks a word list or a tool call, and hands these to a
 * chunked provider that writes the events. Start has to come before CodexEnv, because the config
 * file embeds the port bound there. Stop raises a flag that slow streams watch, then stops the
 * server and joins its thread.
 */
#include "fakes/fake_openai/fake_openai.h"
#include "support/canary.h"
#include "support/offline_agents.h"

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace veltrix::fakes {
namespace {

using json = nlohmann::json;

// Accepts both shapes of content: a string is returned as it is, and the text parts of an array
// are joined by single spaces. Parts without a string text are skipped, so texts "a" and "b" with
// an image part between them give "a b". The item has to be an object, because value() throws on
// other JSON types.
std::string itemText(const json& item) {
  const json content = item.value("content", json());
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& c : content) {
      if (!c.is_object() || !c.contains("text") || !c["text"].is_string()) continue;
      if (!out.empty()) out += " ";
      out += c["text"].get<std::string>();
    }
  }
  return out;
}

// Builds one server-sent event; the blank line at the end closes it. dump() escapes line breaks
// inside strings, so the payload stays on a single data line.
std::string event(const std::string& type, json data) {
  data["type"] = type;
  return "event: " + type + "\ndata: " + data.dump() + "\n\n";
}

}  // namespace

// Held by shared_ptr so that the server's lambdas need no pointer to the FakeOpenAI object. The
// fields below cv are read and written under mu.
struct FakeOpenAI::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<OpenAIRequest> requests;
  int slowDeltas = 0;
  bool stopping = false;
  int seq = 0;
};

FakeOpenAI::FakeOpenAI() : FakeOpenAI(Options{}) {}
FakeOpenAI::FakeOpenAI(Options opts) : opts_(opts), shared_(std::make_shared<Shared>()) {}
FakeOpenAI::~FakeOpenAI() { Stop(); }

std::vector<OpenAIRequest> FakeOpenAI::Requests() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->requests;
}

// The count runs over all SLOW streams and is not reset, so a wait for a second stream has to ask
// for a higher total. Returns false on timeout.
bool FakeOpenAI::WaitForSlow(int deltas, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(shared_->mu);
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->slowDeltas >= deltas; });
}

// codexHome has to exist, since ofstream creates the file but not the directory; an earlier
// config.toml is replaced. The temporary stream closes at the end of its statement, so the file is
// complete on return.
std::vector<std::string> FakeOpenAI::CodexEnv(const std::string& codexHome) const {
  std::ofstream(codexHome + "/config.toml") << "model = \"fake-model\"\n"
                                               "model_provider = \"fake\"\n\n"
                                               "[model_providers.fake]\n"
                                               "name = \"Fake\"\n"
                                               "base_url = \"http://127.0.0.1:"
                                            << port_
                                            << "/v1\"\n"
                                               "wire_api = \"responses\"\n"
                                               "env_key = \"FAKE_OPENAI_KEY\"\n\n"
                                            << testsupport::kCodexOfflineConfig;
  return {"CODEX_HOME=" + codexHome, "FAKE_OPENAI_KEY=" + std::string(testsupport::canary::kOpenAIKey)};
}

bool FakeOpenAI::Start() {
  server_ = std::make_unique<httplib::Server>();
  auto sh = shared_;
  auto opts = opts_;
  server_->Post("/v1/responses", [sh, opts](const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, a body that is not JSON gives a discarded value. It is then treated as
    // an empty object, so the request is still logged and gets the default greeting.
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) body = json::object();
    const json input = body.value("input", json::array());
    OpenAIRequest r;
    r.path = req.path;
    r.body = req.body;
    // -1 means no user message was found; the scan for tool output then starts at index 0.
    int lastUser = -1;
    for (size_t i = 0; i < input.size(); ++i) {
      const json& it = input[i];
      if (it.is_object() && it.value("type", "") == "message" && it.value("role", "") == "user") {
        lastUser = static_cast<int>(i);
        std::string t = itemText(it);
        // Texts opening with '<' or '#' stay out of the list that RECALL reports, yet still count
        // as the last user message. Kept texts are cut to 80 bytes.
        if (!t.empty() && t[0] != '<' && t[0] != '#') r.user_texts.push_back(t.substr(0, 80));
      }
    }
    if (lastUser >= 0) r.last_user_text = itemText(input[static_cast<size_t>(lastUser)]);
    // Only output after the last user message counts. With user, call, output, user at 0 to 3 the
    // scan starts at 4, so the old result does not answer the new prompt. If several outputs
    // follow, the last one wins.
    for (size_t i = static_cast<size_t>(lastUser + 1); i < input.size(); ++i) {
      const json& it = input[i];
      if (it.is_object() && it.value("type", "") == "function_call_output") {
        r.has_tool_output = true;
        const json o = it.value("output", json());
        r.tool_output = o.is_string() ? o.get<std::string>() : o.dump();
      }
    }
    std::string toolName;
    for (const auto& t : body.value("tools", json::array())) {
      std::string name = t.is_object() ? t.value("name", "") : "";
      if (name == "exec_command" || name == "shell_command" || name == "shell") {
        // exec_command wins wherever it stands in the list; otherwise the first match is kept, so
        // shell followed by shell_command gives shell.
        if (toolName.empty() || name == "exec_command") toolName = name;
      }
    }
    int seq;
    {
      std::lock_guard<std::mutex> lock(sh->mu);
      // Number and log entry are taken under one lock, so resp_3 belongs to the third entry of
      // Requests().
      seq = ++sh->seq;
      sh->requests.push_back(r);
    }
    sh->cv.notify_all();

    const std::string model = body.value("model", "fake-model");
    const std::string rid = "resp_" + std::to_string(seq);
    json call;
    std::vector<std::string> words;
    bool slow = false;
    // Tool output is tested first: the follow-up request still has USE_TOOL in its last user
    // message, and testing the text first would ask for the tool again without end.
    if (r.has_tool_output) {
      words = {"Command ", "output ", "seen: ", r.tool_output.substr(0, 300)};
    } else if (r.last_user_text.find("USE_TOOL") != std::string::npos) {
      const std::string cmd = "echo hi > made_by_tool.txt && cat made_by_tool.txt";
      // The argument shape follows the tool: a command string for the first two, an argument array
      // otherwise. If no known tool was offered, the array form goes out under the name "shell".
      json args = toolName == "exec_command"    ? json{{"cmd", cmd}, {"login", false}}
                  : toolName == "shell_command" ? json{{"command", cmd}}
                                                : json{{"command", json::array({"bash", "-lc", cmd})}};
      call = {{"type", "function_call"},
              {"id", "fc_" + std::to_string(seq)},
              {"call_id", "call_" + std::to_string(seq)},
              {"name", toolName.empty() ? "shell" : toolName},
              {"arguments", args.dump()},
              {"status", "completed"}};
    } else if (r.last_user_text.find("RECALL") != std::string::npos) {
      std::string joined;
      for (const auto& t : r.user_texts) joined += (joined.empty() ? "" : " | ") + t;
      words = {"I ", "remember ", std::to_string(r.user_texts.size()) + " user messages: ", joined};
    } else if (r.last_user_text.find("SLOW") != std::string::npos) {
      slow = true;
      // At the default delay of 250 ms the 40 deltas take about ten seconds.
      for (int i = 0; i < 40; ++i) words.push_back("slow" + std::to_string(i) + " ");
    } else {
      words = {"Hello ", "from ", "the ", "fake ", "model."};
    }
    // Usage stays null until the status is "completed"; the counts are fixed and add up, 12 + 5 =
    // 17.
    auto resp = [rid, model](const std::string& status, json output) {
      json usage = nullptr;
      if (status == "completed") {
        usage = {{"input_tokens", 12},
                 {"input_tokens_details", {{"cached_tokens", 0}}},
                 {"output_tokens", 5},
                 {"output_tokens_details", {{"reasoning_tokens", 0}}},
                 {"total_tokens", 17}};
      }
      return json{{"id", rid},    {"object", "response"}, {"created_at", 0}, {"status", status},
                  {"model", model}, {"output", output},    {"usage", usage}};
    };
    res.set_header("cache-control", "no-cache");
    // The provider runs after the handler has returned, so it captures by value. One call writes
    // the whole stream; returning false makes the server drop the connection.
    res.set_chunked_content_provider(
        "text/event-stream", [sh, opts, call, words, slow, resp, seq](size_t, httplib::DataSink& sink) {
          auto send = [&](const std::string& type, json data) {
            std::string ev = event(type, std::move(data));
            return sink.is_writable() && sink.write(ev.data(), ev.size());
          };
          bool ok = send("response.created", {{"response", resp("in_progress", json::array())}});
          // call is null unless the USE_TOOL branch filled it.
          if (ok && !call.is_null()) {
            ok = send("response.output_item.added", {{"output_index", 0}, {"item", call}}) &&
                 send("response.output_item.done", {{"output_index", 0}, {"item", call}}) &&
                 send("response.completed", {{"response", resp("completed", json::array({call}))}});
            if (ok) sink.done();
            return ok;
          }
          const std::string mid = "msg_" + std::to_string(seq);
          ok = ok && send("response.output_item.added",
                          {{"output_index", 0},
                           {"item", {{"type", "message"}, {"id", mid}, {"role", "assistant"}, {"status", "in_progress"},
                                     {"content", json::array()}}}});
          std::string text;
          for (const auto& w : words) {
            if (!ok) break;
            if (slow) {
              std::unique_lock<std::mutex> lock(sh->mu);
              // A sleep that Stop can cut short: a timeout yields false and the stream goes on,
              // while true means stopping. Wakeups from other streams only recheck the flag.
              if (sh->cv.wait_for(lock, opts.slow_delta, [&] { return sh->stopping; })) return false;
            }
            ok = send("response.output_text.delta",
                      {{"item_id", mid}, {"output_index", 0}, {"content_index", 0}, {"delta", w}});
            text += w;
            if (slow) {
              // Counted after the write and not while it runs, so a blocked client does not hold
              // the mutex.
              std::lock_guard<std::mutex> lock(sh->mu);
              sh->slowDeltas++;
            }
            sh->cv.notify_all();
          }
          json item = {{"type", "message"},
                       {"id", mid},
                       {"role", "assistant"},
                       {"status", "completed"},
                       {"content", json::array({{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}})}};
          ok = ok && send("response.output_item.done", {{"output_index", 0}, {"item", item}}) &&
               send("response.completed", {{"response", resp("completed", json::array({item}))}});
          if (ok) sink.done();
          return ok;
        });
  });
  // httplib tries handlers in the order of registration, so these catch-alls have to follow the
  // exact route.
  server_->Post(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  server_->Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  server_->set_keep_alive_timeout(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    port_ = 0;
    return false;
  }
  // The thread holds a bare pointer, so server_ has to outlive it; Stop joins before the server is
  // destroyed.
  thread_ = std::thread([srv = server_.get()] { srv->listen_after_bind(); });
  return true;
}

// The flag goes up before the join, which would otherwise wait out the rest of a running SLOW
// stream. A second call, as from the destructor after an explicit Stop, finds no joinable thread
// and does nothing more.
void FakeOpenAI::Stop() {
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
