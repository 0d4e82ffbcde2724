/*
 * Turns lines of the app-server into envelopes, builds the lines sent to it, and matches replies
 * to calls. There are two ways to call: codexCallSync reads the stream itself until its reply
 * comes, so nothing else may read meanwhile; codexCall registers in codexPendingCalls, writes, and
 * sleeps until the reading thread passes the reply to Resolve. An entry leaves the table before
 * its Waiter is filled, so just one of Resolve, Clear and CancelAll ends a call. The table's lock
 * and a Waiter's lock are not held together.
 */
#include "remote/codex/codex_rpc.h"

#include <charconv>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "remote/runtime/agent_process.h"

namespace veltrix::remote {

using json = nlohmann::json;

bool codexRPCEnvelope::isResponse() const { return hasID && strings::TrimSpace(Method).empty(); }
bool codexRPCEnvelope::isRequest() const { return hasID && !strings::TrimSpace(Method).empty(); }
bool codexRPCEnvelope::isNotification() const { return !hasID && !strings::TrimSpace(Method).empty(); }

// A number and a string with the same digits look alike here: 12 and "12" both give "12", which is
// why Resolve checks the type again. For 1.5 from_chars stops at the point, so the raw text is
// kept.
std::string codexRPCEnvelope::idString() const {
  if (!hasID) return "";
  json v = json::parse(ID, nullptr, false);
  if (v.is_string()) return v.get<std::string>();
  std::string_view raw = strings::TrimSpace(ID);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec == std::errc() && ptr == raw.data() + raw.size()) return std::to_string(n);
  return std::string(raw);
}

std::string codexRPCEnvelope::idValue() const { return hasID ? ID : "null"; }

Result<codexRPCEnvelope> parseCodexRPCEnvelope(std::string_view line) {
  std::string_view text = strings::TrimSpace(line);
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return Fail("invalid character in codex message", ErrorKind::kInvalidInput);
  if (!v.is_object()) return Fail("codex message is not an object", ErrorKind::kInvalidInput);
  codexRPCEnvelope e;
  // An id of null still sets hasID. A method that is not a string stays empty, so such a line with
  // an id counts as a response.
  if (auto it = v.find("id"); it != v.end()) {
    e.hasID = true;
    e.ID = it->dump();
  }
  if (auto it = v.find("method"); it != v.end() && it->is_string()) e.Method = it->get<std::string>();
  if (auto it = v.find("params"); it != v.end()) e.Params = it->dump();
  if (auto it = v.find("result"); it != v.end() && !it->is_null()) e.Result = it->dump();
  if (auto it = v.find("error"); it != v.end() && it->is_object()) {
    codexRPCError err;
    if (auto c = it->find("code"); c != it->end() && c->is_number_integer()) err.Code = c->get<int64_t>();
    if (auto m = it->find("message"); m != it->end() && m->is_string()) err.Message = m->get<std::string>();
    if (auto d = it->find("data"); d != it->end() && !d->is_null()) err.Data = d->dump();
    e.Error = std::move(err);
  }
  return e;
}

std::string codexRPCCallLine(std::string_view id, std::string_view method, std::string_view paramsJSON) {
  std::string out = "{\"id\":";
  gojson::AppendQuoted(out, id);
  out += ",\"method\":";
  gojson::AppendQuoted(out, method);
  out += ",\"params\":";
  out += paramsJSON.empty() ? std::string_view("{}") : paramsJSON;
  out += "}\n";
  return out;
}

// The result goes in as it stands, so it must be one JSON value without line breaks, or the
// one-object-per-line framing is lost.
std::string codexRPCResultLine(std::string_view rawID, std::string_view resultJSON) {
  std::string out = "{\"id\":";
  out += rawID.empty() ? std::string_view("null") : rawID;
  out += ",\"result\":";
  out += resultJSON;
  out += "}\n";
  return out;
}

std::string codexRPCErrorLine(std::string_view rawID, int64_t code, std::string_view message) {
  std::string out = "{\"id\":";
  out += rawID.empty() ? std::string_view("null") : rawID;
  out += ",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":";
  gojson::AppendQuoted(out, message);
  out += "}}\n";
  return out;
}

// One-shot slot between the reading thread and the calling one. The first Put decides; a reply
// that comes after a cancel changes nothing.
class codexPendingCalls::Waiter {
 public:
  void Put(std::optional<Reply> r) {
    {
      base::MutexLock lock(mu);
      if (done) return;
      done = true;
      reply = std::move(r);
    }
    cv.notify_all();
  }
  base::Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  std::optional<Reply> reply GUARDED_BY(mu);  // empty when cancelled
};

// The entry must be in the table before the call line is written, or a fast reply would find
// nobody waiting. Caller and table share the Waiter, so it outlives its removal from the table.
std::pair<std::string, std::shared_ptr<codexPendingCalls::Waiter>> codexPendingCalls::Register() {
  auto w = std::make_shared<Waiter>();
  base::MutexLock lock(mu_);
  std::string id = "codex-" + std::to_string(++seq_);
  calls_[id] = w;
  return {id, w};
}

void codexPendingCalls::Clear(const std::string& id) {
  std::shared_ptr<Waiter> w;
  {
    base::MutexLock lock(mu_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return;
    w = std::move(it->second);
    calls_.erase(it);
  }
  w->Put(std::nullopt);
}

bool codexPendingCalls::Resolve(const codexRPCEnvelope& env) {
  std::string id = env.idString();
  if (id.empty()) return false;
  // Only string ids are ours.
  json raw = json::parse(env.ID, nullptr, false);
  if (!raw.is_string()) return false;
  std::shared_ptr<Waiter> w;
  {
    base::MutexLock lock(mu_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return false;
    w = std::move(it->second);
    calls_.erase(it);
  }
  w->Put(Reply{env.Result, env.Error});
  return true;
}

// Swapping the table out lets the waiters be woken without holding its lock. A call registered
// after the swap is not cancelled.
void codexPendingCalls::CancelAll() {
  std::map<std::string, std::shared_ptr<Waiter>> all;
  {
    base::MutexLock lock(mu_);
    all.swap(calls_);
  }
  for (auto& [id, w] : all) w->Put(std::nullopt);
}

size_t codexPendingCalls::size() {
  base::MutexLock lock(mu_);
  return calls_.size();
}

Result<std::string> codexPendingCalls::Wait(const std::string& id, const std::shared_ptr<Waiter>& w,
                                            std::string_view method, std::chrono::milliseconds limit) {
  std::optional<Reply> reply;
  {
    base::UniqueLock lock(w->mu);
    // The predicate is checked under the lock, so a reply put in before the wait begins is seen at
    // once. On a timeout the lock is given up before Clear, whose Put takes it again and would
    // otherwise deadlock.
    if (!w->mu.WaitFor(w->cv, limit, [&]() REQUIRES(w->mu) { return w->done; })) {
      lock.Unlock();
      Clear(id);
      return Fail(fmt::format("{} timed out", method), ErrorKind::kTimeout);
    }
    reply = std::move(w->reply);
  }
  if (!reply) return Fail(std::string(kCodexRequestCancelled), ErrorKind::kCancelled);
  if (reply->Error) return Fail(fmt::format("{}: {}", method, reply->Error->Message));
  return std::move(reply->Result);
}

Result<std::string> codexCall(codexPendingCalls& calls, agentInput& input, std::string_view method,
                              std::string_view paramsJSON, std::chrono::milliseconds limit) {
  auto [id, w] = calls.Register();
  if (auto ok = input.Write(codexRPCCallLine(id, method, paramsJSON)); !ok) {
    calls.Clear(id);
    return Fail(ok.error());
  }
  return calls.Wait(id, w, method, limit);
}

Result<std::string> codexCallSync(agentInput& input, lineReader& reader, std::string_view method,
                                  std::string_view paramsJSON, std::chrono::milliseconds limit) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string id = "bootstrap-" + std::to_string(ns.count());
  TRYV(input.Write(codexRPCCallLine(id, method, paramsJSON)));

  // The time limit: closing the input ends the blocked read.
  base::Mutex mu;
  std::condition_variable cv;
  bool finished = false;  // under mu
  bool expired = false;   // under mu
  // The timer sleeps until stopTimer sets finished. If the limit passes first, it notes expired
  // before closing the input, so a read ended by that close is reported as a timeout and not as
  // the end of the stream.
  std::thread timer([&] {
    base::UniqueLock lock(mu);
    if (mu.WaitFor(cv, limit, [&] { return finished; })) return;
    expired = true;
    lock.Unlock();
    input.Close();
  });
  // Has to run before the function is left once the timer is started: the thread borrows locals,
  // and destroying a joinable std::thread ends the program.
  auto stopTimer = [&] {
    {
      base::MutexLock lock(mu);
      finished = true;
    }
    cv.notify_all();
    timer.join();
    base::MutexLock lock(mu);
    return expired;
  };

  for (;;) {
    auto item = reader.Next();
    if (item.status == lineReader::Status::kSkipped) continue;
    if (item.status != lineReader::Status::kLine) {
      if (stopTimer()) return Fail(fmt::format("{} timed out", method), ErrorKind::kTimeout);
      if (item.status == lineReader::Status::kError) return Fail("read codex reply: error " + std::to_string(item.error));
      return Fail("EOF", ErrorKind::kCancelled);
    }
    auto env = parseCodexRPCEnvelope(item.line);
    if (!env || !env->isResponse() || env->idString() != id) continue;
    stopTimer();
    if (env->Error) return Fail(fmt::format("{}: {}", method, env->Error->Message));
    return std::move(env->Result);
  }
}

}  // namespace veltrix::remote
