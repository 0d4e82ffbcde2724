/*
 * Runs an httplib server on a loopback port with one handler for both GET and POST. The handler
 * first adds the request to a list shared with Requests(), then answers with a fixed event stream
 * or with {}. Start binds the port and hands the accept loop to a thread; Stop ends the loop and
 * joins that thread, and the destructor calls it.
 */
#include "fakes/fake_responses_min/fake_responses_min.h"

#include <httplib.h>

namespace veltrix::fakes {
namespace {

std::string event(const std::string& type, const std::string& data) {
  return "event: " + type + "\ndata: " + data + "\n\n";
}

// The same item id runs through all the events, and the single delta carries the whole text that
// the done item repeats.
std::string stream() {
  const std::string text = FakeResponsesMin::kReply;
  std::string out;
  out += event("response.created", R"({"type":"response.created","response":{"id":"resp_fake_1"}})");
  out += event(
      "response.output_item.added",
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"msg_fake_1","role":"assistant","status":"in_progress","content":[]}})");
  out += event(
      "response.output_text.delta",
      R"({"type":"response.output_text.delta","item_id":"msg_fake_1","output_index":0,"content_index":0,"delta":")" +
          text + R"("})");
  out += event(
      "response.output_item.done",
      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"msg_fake_1","role":"assistant","status":"completed","content":[{"type":"output_text","text":")" +
          text + R"(","annotations":[]}]}})");
  out += event(
      "response.completed",
      R"({"type":"response.completed","response":{"id":"resp_fake_1","status":"completed","usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":0},"output_tokens":7,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":17}}})");
  return out;
}

}  // namespace

FakeResponsesMin::FakeResponsesMin() : server_(std::make_unique<httplib::Server>()) {}
FakeResponsesMin::~FakeResponsesMin() { Stop(); }

std::string FakeResponsesMin::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ResponsesRequest> FakeResponsesMin::Requests() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->requests;
}

bool FakeResponsesMin::Start() {
  if (thread_.joinable()) return true;
  // The handlers hold the record by shared_ptr and not through this object.
  std::shared_ptr<Shared> sh = shared_;
  auto record = [sh](const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(sh->mu);
    sh->requests.push_back({req.method, req.path, req.get_header_value("Authorization"), req.body});
  };
  auto any = [record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // The length test comes first because size() - 10 would wrap around for a shorter path.
    // "/v1/responses" has 13 characters, so the comparison starts at 3.
    if (req.method == "POST" && req.path.size() >= 10 &&
        req.path.compare(req.path.size() - 10, 10, "/responses") == 0) {
      res.set_content(stream(), "text/event-stream");
      return;
    }
    res.set_content("{}", "application/json");
  };
  server_->Get(".*", any);
  server_->Post(".*", any);
  server_->set_keep_alive_timeout(1);
  // Binding happens here and not on the thread, so port_ is known and a failure can be returned
  // before Start ends.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

void FakeResponsesMin::Stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

}  // namespace veltrix::fakes
