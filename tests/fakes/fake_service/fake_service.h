// A loopback stand-in for the hosted service's account API, for tests and
// the page harness.
//
// It plays one small scripted account read from a scenario (JSON):
//   {
//     "account": {"email", "name", "id", "api_key", "access_token",
//                 "refresh_token", "relay_base_url", "device_token",
//                 "session_id", "code"},
//     "profile": {...}, "billing": {...}, "plans": [...],
//     "popup_message": {...} | null, "service_mode": {...},
//     "stripe_config": {...}, "attributes": {...},
//     "payment": {...} (client secrets, portal, failing intents; see
//     paymentAnswer in fake_service.cpp),
//     chat, models and usage: "chat_models", "image_models",
//     "chat_models_status", "chat_reply", "chat_delay_ms", "chat_hold", "chat_fail_text", "image_reply",
//     "usage", "usage_days_status" (see chatAnswer in fake_service.cpp)
//   }
// Every key is optional. The routes answer as the account would: bearer
// routes check the access token (401 otherwise), "/api/auth/refresh" turns a
// valid refresh token into a new pair ("<access>-1", "<refresh>-1", ...;
// without scenario tokens the canary values of support/canary.h),
// "/api/auth/verify" hands out the session id and "/api/auth/complete"
// signs in with the right code ({"success": false} otherwise). "/health"
// and "/api/version/latest" answer 200.
//
// Password sign-in, the service client and the update check (their own
// block): "account" may also hold "password" and "plan_id"; "usage" is the
// answer of "/api/user/usage" ("usage_days_fails": true makes the request
// with the "days" query answer 500); "update" is the answer of
// "/api/version/latest" (the account's default otherwise). "/api/auth/login"
// and "/api/auth/register" sign in, "/api/user/api-key" hands out
// the canary new key plus "-N" (support/canary.h); the client's routes also take the "x-api-key" header.
// ServeFile() publishes bytes at a path (a release archive).
//
// The agent runtimes (their own block): the scenario member "runtime" may
// hold "claude_manifest" (the answer of "/api/runtime/claude/manifest",
// any platform; "claude_manifest_status" answers that status instead),
// "claude_tag" ("/api/runtime/claude/release/latest" answers
// {"tag_name": it}; 404 without), "codex_tag" (the same for
// "/api/runtime/codex/release/latest"; "codex_release_status"), and
// "codex_package", a file on disk that "/api/runtime/codex/download" sends
// ("codex_download_status" answers that status; "codex_download_status_for_arch"
// maps an "arch" query value to a status). The package goes out chunked
// without a length in pieces of "codex_download_chunk_bytes" (1 MiB),
// "codex_download_chunk_delay_ms" apart (0); "codex_download_length": true
// announces its size instead. ServeDiskFile() publishes
// a file read from disk at each request, sent in chunks.
//
// Override() replaces a route's answer with a fixed reply (status, body,
// delay) until cleared. Every request is recorded before it is answered.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server/http_server.h"

namespace veltrix::fakes {

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Reads the scenario; false (and `error` set) when it does not parse.
  bool LoadScenario(const std::string& json_text, std::string* error = nullptr);
  bool LoadScenarioFile(const std::string& path, std::string* error = nullptr);

  bool Start();
  void Stop();
  std::string BaseURL() const { return server_.BaseURL(); }
  int Port() const { return server_.Port(); }

  // A fixed reply for one route, taking the place of the account's answer.
  void Override(const std::string& method, const std::string& path, Reply reply);
  void ClearOverride(const std::string& method, const std::string& path);
  // Sets one member of the scenario (JSON text); false when it does not parse.
  bool SetScenarioMember(const std::string& key, const std::string& json_text);

  // Answers GET `path` with `bytes` (application/zip), with `status` after
  // `delay`.
  void ServeFile(const std::string& path, std::string bytes, int status = 200,
                 std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // Answers GET `path` with the content of `file`, opened at the request and
  // read as it is sent (chunks of `chunk_size`, `chunk_delay` apart), so a
  // large file is never held in memory; 404 when the file cannot be read.
  void ServeDiskFile(const std::string& path, const std::string& file, size_t chunk_size = size_t{1} << 20,
                     std::chrono::milliseconds chunk_delay = std::chrono::milliseconds(0));

  // The account's current tokens (after refreshes and sign-ins).
  std::string AccessToken() const;
  std::string RefreshToken() const;
  void SetTokens(const std::string& access, const std::string& refresh);

  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  // The recorded requests of one route ("GET /api/user/profile").
  std::vector<RecordedRequest> RequestsTo(const std::string& method, const std::string& path) const;
  void ClearRequests() { server_.ClearRequests(); }
  size_t WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    return server_.WaitForRequests(count, timeout);
  }

 private:
  struct State;
  void Route(const std::string& method, const std::string& path);
  Reply Answer(const RecordedRequest& req);
  // The routes of the password sign-in, the service client and the update
  // check; nullopt for the other routes. st_->mu held.
  std::optional<Reply> AnswerClient(const RecordedRequest& req);
  // The agent runtime routes; nullopt for the others. st_->mu held.
  std::optional<Reply> AnswerRuntime(const RecordedRequest& req);

  std::shared_ptr<State> st_;
  FakeHttpServer server_;
};

}  // namespace veltrix::fakes
