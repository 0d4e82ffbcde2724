// page_harness: serves the page carried in the program on 127.0.0.1 with the
// bridge carried over HTTP, backed by the real App, for browser tests.
//
//   page_harness --work <folder> [--port N] [--fake-claude <program>] [--fake-codex <program>]
//                [--scenario <file>] [--service-scenario <file>] [--signed-in yes]
//                [--update <json>] [--catalog-scenario <file>] [--plugin-list <file>]
//                [--env NAME=VALUE]... [--terminal yes] [--cc-switch <program>] [--api-key <key>]
//
// Everything the App touches lives below <folder>: HOME is <folder>/home and
// the service endpoint is the loopback fake hosted service
// (tests/fakes/fake_service), scripted by --service-scenario. With
// --signed-in the configuration starts with the fake account's access token
// stored (the scenario's, else the harness's canary pair of
// support/canary.h), and with --api-key also
// that account API key (what the managed agent settings are written with).
// With --fake-claude
// the program is put on PATH as "claude" (records in <folder>/fake_claude,
// scenario from --scenario); with --fake-codex the program is put on PATH as
// "codex" the same way (records in <folder>/fake_codex, the same scenario
// file). The update check asks the same fake; with
// --update it answers "/api/version/latest" with that JSON. The install
// fallbacks ask it for the official install scripts too (it answers 404).
// With --catalog-scenario the catalogues (extensions, plugins, MCP, workflow packs,
// install manifests and their artifacts) are the loopback fake catalogue
// (tests/fakes/fake_catalog) played from that file: the service endpoint
// is then the fake catalogue, while the update check stays with the fake
// service. With --plugin-list, "claude plugin list --json" prints that file
// (read at every call) instead of an empty list. The current folder (the agent sessions' default
// working folder) is HOME. Each --env sets one variable of the App's
// environment (after the harness cleared the ANTHROPIC_* ones). With
// --terminal a stand-in terminal emulator ("x-terminal-emulator") is put on
// PATH; each start writes its arguments, one a line, to
// <folder>/terminal/args-N. With --cc-switch the program is put on PATH as
// "cc-switch" (tests/fakes/fake_ccswitch: it appends its pid to
// <folder>/cc_switch.log when it starts)
// and HOME gets CC Switch's database with an empty providers table.
// Once serving, one line goes to standard output:
//   READY {"url":"http://127.0.0.1:PORT/","token":"...","home":"..."}
// The harness ends when its standard input reaches end of file, also when
// that happens before it serves.
//
// Routes (all but the page's own files need the header X-Veltrix-Token):
//   GET  /, /assets/...        the embedded page; index.html carries the
//                              meta tag that selects the HTTP transport
//   POST /__bridge/call        {"method": M, "args": [...]} -> {"ok": true, "result": R}
//                              or {"ok": false, "error": "text"}; the header
//                              X-Harness-Call-Micros says how long the call took
//                              in the App (its reply encoded)
//   GET  /__bridge/events?since=N   long poll: {"next": N2, "events": [{"name", "payload"}]};
//                              without since (or since=-1) the current position at once
//   GET  /__harness/calls      what the page asked for: bridge calls with their
//                              arguments, opened URLs, clipboard texts, maximise
//                              toggles, window operations, event names, the App's locale
//   POST /__harness/emit       {"name": E, "payload": P}: sends E through App's Emit path;
//                              {"events": [{"name", "payload"}, ...]}: sends them all,
//                              delivered to the page in one reply of the event stream
//   POST /__harness/clear      forgets the recorded bridge calls
//   POST /__harness/service    {"key": K, "value": V}: sets member K of the fake
//                              service's scenario
//   POST /__harness/service-stop  stops the fake service (its port then refuses)
//   GET  /__harness/cc-switch  the providers rows of CC Switch's database:
//                              [{"id", "app_type", "name", "settings_config", "is_current"}]
//   POST /__harness/save-dialog {"answer": PATH}: what the save dialog answers
//                              ("" cancels; a path ending in "/" gets the
//                              dialog's default file name)
//   POST /__harness/folder-dialog {"answer": PATH}: what the folder dialog
//                              answers ("" cancels)
//   GET  /__harness/agent-store  the agent sessions as the program reads its
//                              store (agent_sessions.json and its journal), in
//                              the file's format
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "app/app.h"
#include "app/binding.h"
#include "base/gojson.h"
#include "base/process.h"
#include "desktop/sessionstore/session_store.h"
#include "fakes/fake_catalog/fake_catalog.h"
#include "fakes/fake_service/fake_service.h"
#include "foundation/appctx/shell_context.h"
#include "foundation/applog/applog.h"
#include "foundation/buildconfig/buildconfig.h"
#include "foundation/clientconfig/clientconfig.h"
#include "harness_shell.h"
#include "platform/embedded_files.h"
#include "platform/shell.h"
#include "services/agentapp/stored_session.h"
#include "support/canary.h"
#include "support/loopback_services.h"
#include "support/offline_agents.h"

namespace fs = std::filesystem;
using veltrix::harness::HarnessShell;

namespace {

constexpr const char* kTokenHeader = "X-Veltrix-Token";

std::string RandomToken() {
  unsigned char bytes[24] = {};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::read(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
    std::fprintf(stderr, "page_harness: no random source\n");
    std::exit(1);
  }
  ::close(fd);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// CC Switch's database as the App finds it: ~/.cc-switch/cc-switch.db.
std::string CCSwitchDB() {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.cc-switch/cc-switch.db";
}

// The providers table shaped like CC Switch's own.
bool CreateCCSwitchDB(std::string* error) {
  std::error_code ec;
  fs::create_directories(fs::path(CCSwitchDB()).parent_path(), ec);
  sqlite3* db = nullptr;
  if (sqlite3_open(CCSwitchDB().c_str(), &db) != SQLITE_OK) {
    *error = db ? sqlite3_errmsg(db) : "sqlite3_open failed";
    sqlite3_close(db);
    return false;
  }
  char* msg = nullptr;
  int rc = sqlite3_exec(db,
                        "CREATE TABLE providers ("
                        " id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL,"
                        " settings_config TEXT NOT NULL, website_url TEXT, category TEXT,"
                        " created_at INTEGER, sort_index INTEGER, notes TEXT, meta TEXT DEFAULT '{}',"
                        " is_current BOOLEAN NOT NULL DEFAULT 0,"
                        " PRIMARY KEY (id, app_type))",
                        nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) *error = msg ? msg : "create table failed";
  sqlite3_free(msg);
  sqlite3_close(db);
  return rc == SQLITE_OK;
}

nlohmann::json CCSwitchRows(std::string* error) {
  nlohmann::json rows = nlohmann::json::array();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(CCSwitchDB().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    *error = db ? sqlite3_errmsg(db) : "sqlite3_open failed";
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id, app_type, name, settings_config, is_current FROM providers ORDER BY app_type, id",
                         -1, &st, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  auto text = [&](int col) {
    const unsigned char* v = sqlite3_column_text(st, col);
    return std::string(v ? reinterpret_cast<const char*>(v) : "");
  };
  while (sqlite3_step(st) == SQLITE_ROW) {
    rows.push_back({{"id", text(0)},
                    {"app_type", text(1)},
                    {"name", text(2)},
                    {"settings_config", text(3)},
                    {"is_current", sqlite3_column_int(st, 4) != 0}});
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// Writes an executable file.
bool WriteProgram(const fs::path& path, const std::string& text) {
  {
    std::ofstream script(path, std::ios::trunc);
    script << text;
    if (!script) return false;
  }
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec,
                  ec);
  return !ec;
}

std::string ShellQuote(const std::string& s) {
  std::string quoted = "'";
  for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

struct RecordedCall {
  std::string method;
  std::string args_json;
};

class Harness {
 public:
  Harness(std::unique_ptr<veltrix::app::App> app, std::string token, veltrix::fakes::FakeService& service)
      : app_(std::move(app)), token_(std::move(token)), service_(service) {
    auto ctx = std::make_shared<veltrix::appctx::ShellContext>();
    ctx->shell = &shell_;
    app_->StoreContextForTest(ctx);
  }

  void Routes(httplib::Server& server, int port) {
    host_ = "127.0.0.1:" + std::to_string(port);
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Only this origin, and only with the run's token beyond the page's files.
      if (req.get_header_value("Host") != host_) {
        res.status = 403;
        res.set_content("wrong host", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.path.rfind("/__", 0) == 0 && !SameText(req.get_header_value(kTokenHeader), token_)) {
        res.status = 403;
        res.set_content("missing or wrong token", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      res.set_header("Cache-Control", "no-store");
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Post("/__bridge/call", [this](const httplib::Request& req, httplib::Response& res) { Call(req, res); });
    server.Get("/__bridge/events", [this](const httplib::Request& req, httplib::Response& res) { Events(req, res); });
    server.Get("/__harness/calls", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(CallsJSON(), "application/json");
    });
    server.Post("/__harness/emit", [this](const httplib::Request& req, httplib::Response& res) { Emit(req, res); });
    server.Post("/__harness/clear", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.clear();
      res.set_content("{}", "application/json");
    });
    server.Post("/__harness/service", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object() || !body.contains("key") || !body["key"].is_string() ||
          !service_.SetScenarioMember(body["key"].get<std::string>(), body.value("value", nlohmann::json()).dump())) {
        res.status = 400;
        res.set_content("body must be {\"key\": text, \"value\": value}", "text/plain");
        return;
      }
      res.set_content("{}", "application/json");
    });
    server.Post("/__harness/service-stop", [this](const httplib::Request&, httplib::Response& res) {
      service_.Stop();
      res.set_content("{}", "application/json");
    });
    server.Get("/__harness/agent-store", [](const httplib::Request&, httplib::Response& res) {
      veltrix::sessionstore::sessionStore<veltrix::agentapp::storedSession> store("", {"agent_sessions.json", "agent"});
      auto file = store.read();
      std::string text;
      if (file) {
        (void)veltrix::sessionstore::appendStoreFile(text, file->sessions.size(), [&](std::string& o, size_t i) {
          file->sessions[i].appendStoredText(o);
          return veltrix::Result<void>{};
        });
      }
      if (!file) {
        res.status = 500;
        res.set_content(file.error().message(), "text/plain");
        return;
      }
      res.set_content(text, "application/json");
    });
    server.Get("/__harness/cc-switch", [](const httplib::Request&, httplib::Response& res) {
      std::string error;
      auto rows = CCSwitchRows(&error);
      if (!error.empty()) {
        res.status = 500;
        res.set_content(error, "text/plain");
        return;
      }
      res.set_content(rows.dump(), "application/json");
    });
    server.Post("/__harness/save-dialog", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object() || !body.contains("answer") || !body["answer"].is_string()) {
        res.status = 400;
        res.set_content("body must be {\"answer\": text}", "text/plain");
        return;
      }
      shell_.SetSaveDialogAnswer(body["answer"].get<std::string>());
      res.set_content("{}", "application/json");
    });
    server.Post("/__harness/folder-dialog", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object() || !body.contains("answer") || !body["answer"].is_string()) {
        res.status = 400;
        res.set_content("body must be {\"answer\": text}", "text/plain");
        return;
      }
      shell_.SetFolderDialogAnswer(body["answer"].get<std::string>());
      res.set_content("{}", "application/json");
    });
    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { File(req, res); });
  }

  void Close() { shell_.Close(); }

 private:
  // The bridge's replies go uncompressed, as through the window's bridge:
  // httplib compresses "application/json" with brotli at its slowest setting
  // when the browser accepts it (seconds for a reply of some MB), and not a
  // type with parameters.
  static constexpr const char* kBridgeJSON = "application/json; charset=utf-8";

  void Call(const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("method") || !body["method"].is_string()) {
      res.status = 400;
      res.set_content("body must be {\"method\": text, \"args\": [...]}", "text/plain");
      return;
    }
    std::string method = body["method"].get<std::string>();
    nlohmann::json args = body.value("args", nlohmann::json::array());
    std::string args_json = veltrix::gojson::Marshal(args);
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back({method, args_json});
    }
    bool ok = false;
    std::string out;
    auto reply = [&](bool good, std::string text) {
      ok = good;
      out = std::move(text);
    };
    const auto started = std::chrono::steady_clock::now();
    if (!veltrix::platform::HandleRuntimeCall(shell_, method, args_json, reply)) {
      auto r = app_->registry().Dispatch(method, args_json);
      if (r) {
        reply(true, std::move(*r));
      } else {
        reply(false, r.error().message());
      }
    }
    // How long the App took, its reply encoded (for bench/page).
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    res.set_header("X-Harness-Call-Micros", std::to_string(took.count()));
    if (!ok) {
      veltrix::gojson::Writer w;
      w.BeginObject().Field("ok", false).Field("error", out).EndObject();
      res.set_content(w.Take(), kBridgeJSON);
      return;
    }
    // The App's reply is its writer's compact JSON: put in as it is, and
    // served from one buffer (a session's reply can be many MB).
    auto served = std::make_shared<std::string>();
    served->reserve(out.size() + 32);
    served->append(R"({"ok":true,"result":)").append(out.empty() ? "null" : out).append("}");
    out.clear();
    out.shrink_to_fit();
    const size_t size = served->size();
    res.set_content_provider(size, kBridgeJSON, [served](size_t offset, size_t length, httplib::DataSink& sink) {
      sink.write(served->data() + offset, std::min(length, served->size() - offset));
      return true;
    });
  }

  void Events(const httplib::Request& req, httplib::Response& res) {
    long long since = -1;
    if (req.has_param("since")) since = std::atoll(req.get_param_value("since").c_str());
    std::vector<veltrix::harness::LoggedEvent> events;
    size_t next = 0;
    if (since < 0) {
      next = shell_.EventCount();
    } else {
      events = shell_.EventsSince(static_cast<size_t>(since), std::chrono::seconds(15), &next);
    }
    veltrix::gojson::Writer w;
    w.BeginObject().Field("next", static_cast<uint64_t>(next)).Key("events").BeginArray();
    for (const auto& e : events) {
      w.BeginObject().Field("name", e.name).Key("payload").Raw(e.payload_json.empty() ? "null" : e.payload_json);
      w.EndObject();
    }
    w.EndArray().EndObject();
    res.set_content(w.Take(), kBridgeJSON);
  }

  void Emit(const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    auto named = [](const nlohmann::json& e) { return e.is_object() && e.contains("name") && e["name"].is_string(); };
    std::vector<nlohmann::json> events;
    if (!body.is_discarded() && body.is_object() && body.contains("events") && body["events"].is_array()) {
      for (const auto& e : body["events"]) events.push_back(e);
    } else if (!body.is_discarded()) {
      events.push_back(body);
    }
    bool good = !events.empty();
    for (const auto& e : events) good = good && named(e);
    if (!good) {
      res.status = 400;
      res.set_content("body must be {\"name\": text, \"payload\": value} or {\"events\": [...]}", "text/plain");
      return;
    }
    shell_.Hold();
    for (const auto& e : events) {
      std::string payload = veltrix::gojson::Marshal(e.value("payload", nlohmann::json()));
      app_->Emit(app_->Context(), e["name"].get<std::string>(), payload);
    }
    shell_.Release();
    res.set_content("{}", "application/json");
  }

  std::string CallsJSON() {
    std::vector<RecordedCall> calls;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls = calls_;
    }
    veltrix::gojson::Writer w;
    w.BeginObject().Field("locale", app_->Locale()).Key("calls").BeginArray();
    for (const auto& c : calls) w.BeginObject().Field("method", c.method).Key("args").Raw(c.args_json).EndObject();
    w.EndArray().Key("shell").Raw(shell_.RecordJSON()).EndObject();
    return w.Take();
  }

  void File(const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path == "/" ? "index.html" : req.path.substr(1);
    for (const auto& f : veltrix::platform::EmbeddedPage()) {
      if (f.path != path) continue;
      std::string data(f.data);
      if (path == "index.html") {
        // Selects the HTTP transport of the bridge; the shipped page has no such tag.
        std::string tag = "<meta name=\"veltrix-test-bridge\" content=\"" + token_ + "\" />";
        auto at = data.find("</head>");
        data.insert(at == std::string::npos ? 0 : at, tag);
      }
      res.set_content(data, std::string(f.mime));
      return;
    }
    res.status = 404;
    res.set_content("not found", "text/plain");
  }

  HarnessShell shell_;
  std::unique_ptr<veltrix::app::App> app_;
  std::string token_;
  veltrix::fakes::FakeService& service_;
  std::string host_;
  std::mutex mu_;
  std::vector<RecordedCall> calls_;
};

int Usage() {
  std::fprintf(stderr,
               "usage: page_harness --work <folder> [--port N] [--fake-claude <program>] [--fake-codex <program>]\n"
               "                    [--scenario <file>] [--service-scenario <file>] [--signed-in yes]\n"
               "                    [--update <json>] [--catalog-scenario <file>] [--plugin-list <file>]\n"
               "                    [--env NAME=VALUE]... [--terminal yes] [--cc-switch <program>] [--api-key <key>]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string work, fake_claude, fake_codex, scenario, service_scenario, update, catalog_scenario, plugin_list,
      fake_cc_switch, api_key;
  std::vector<std::string> app_env;
  bool signed_in = false, fake_terminal = false;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--work") {
      work = v;
    } else if (a == "--port") {
      port = std::atoi(v.c_str());
    } else if (a == "--fake-claude") {
      fake_claude = v;
    } else if (a == "--fake-codex") {
      fake_codex = v;
    } else if (a == "--scenario") {
      scenario = v;
    } else if (a == "--service-scenario") {
      service_scenario = v;
    } else if (a == "--signed-in") {
      signed_in = v == "yes";
    } else if (a == "--update") {
      update = v;
    } else if (a == "--catalog-scenario") {
      catalog_scenario = v;
    } else if (a == "--plugin-list") {
      plugin_list = v;
    } else if (a == "--env") {
      if (v.find('=') == std::string::npos || v.front() == '=') return Usage();
      app_env.push_back(v);
    } else if (a == "--terminal") {
      fake_terminal = v == "yes";
    } else if (a == "--cc-switch") {
      fake_cc_switch = v;
    } else if (a == "--api-key") {
      api_key = v;
    } else {
      return Usage();
    }
  }
  if (work.empty()) return Usage();
  std::error_code ec;
  fs::path root = fs::absolute(work);
  fs::path home = root / "home";
  fs::create_directories(home, ec);
  fs::create_directories(root / "tmp", ec);
  // The agent sessions' default working folder is the current one: inside HOME.
  if (::chdir(home.c_str()) != 0) {
    std::fprintf(stderr, "page_harness: cannot enter %s\n", home.c_str());
    return 1;
  }

  // The fake hosted service, so nothing reaches a real one.
  veltrix::fakes::FakeService service;
  if (!service_scenario.empty()) {
    std::string error;
    if (!service.LoadScenarioFile(service_scenario, &error)) {
      std::fprintf(stderr, "page_harness: %s\n", error.c_str());
      return 1;
    }
  }
  if (signed_in && service.AccessToken().empty()) {
    service.SetTokens(std::string(veltrix::testsupport::canary::kHarnessAccess),
                      std::string(veltrix::testsupport::canary::kHarnessRefresh));
  }
  if (!service.Start()) {
    std::fprintf(stderr, "page_harness: the fake service did not start\n");
    return 1;
  }
  // The catalogues, when scripted.
  veltrix::fakes::FakeCatalog catalog;
  if (!catalog_scenario.empty()) {
    std::ifstream in(catalog_scenario, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    if (!in.good() && !in.eof()) error = "cannot read " + catalog_scenario;
    if (error.empty() && !catalog.LoadScenario(text, &error)) error = catalog_scenario + ": " + error;
    if (!error.empty()) {
      std::fprintf(stderr, "page_harness: %s\n", error.c_str());
      return 1;
    }
    if (!catalog.Start()) {
      std::fprintf(stderr, "page_harness: the fake catalogue did not start\n");
      return 1;
    }
  }

  // This is a test program: its environment is set here, before any thread
  // of the App exists.
  setenv("HOME", home.c_str(), 1);
  setenv("CODEX_HOME", (home / ".codex").c_str(), 1);
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  setenv("SERVER_ENDPOINT", (catalog_scenario.empty() ? service.BaseURL() : catalog.BaseURL()).c_str(), 1);
  // The update check asks the fake too (it never reads SERVER_ENDPOINT), the
  // install fallbacks' official scripts and GitHub are the fake's 404, and
  // the public catalogues are the fake catalogue when one is scripted: a
  // test never reaches beyond the loopback.
  veltrix::testsupport::PointOutsideServicesAt(service.BaseURL(),
                                               catalog_scenario.empty() ? "" : catalog.BaseURL());
  // A real `claude` put on PATH (the soak's) keeps its other traffic off.
  for (const auto& kv : veltrix::testsupport::ClaudeOfflineEnv()) {
    auto eq = kv.find('=');
    setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
  }
  if (!update.empty()) {
    service.Override("GET", "/api/version/latest",
                     veltrix::fakes::Reply{200, {{"Content-Type", "application/json"}}, update});
  }
  unsetenv("ANTHROPIC_BASE_URL");
  unsetenv("ANTHROPIC_AUTH_TOKEN");
  unsetenv("ANTHROPIC_API_KEY");
  if (!fake_claude.empty()) {
    fs::path bin = root / "bin";
    fs::create_directories(bin, ec);
    // "claude plugin list --json" (asked by the slash-command catalogue) gets
    // an empty list, or the --plugin-list file; everything else is the fake
    // agent itself.
    auto shellQuoted = [](const std::string& text) {
      std::string quoted = "'";
      for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return quoted + "'";
    };
    std::string quoted = shellQuoted(fs::absolute(fake_claude).string());
    std::string listing = plugin_list.empty() ? "echo '[]'" : "cat " + shellQuoted(fs::absolute(plugin_list).string());
    {
      std::ofstream script(bin / "claude", std::ios::trunc);
      script << "#!/bin/sh\n"
             << "if [ \"$1\" = plugin ] && [ \"$2\" = list ]; then " << listing << "; exit 0; fi\n"
             << "exec " << quoted << " \"$@\"\n";
    }
    fs::permissions(bin / "claude", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec, ec);
    if (ec) {
      std::fprintf(stderr, "page_harness: cannot write %s: %s\n", (bin / "claude").c_str(), ec.message().c_str());
      return 1;
    }
    std::string path = bin.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    fs::create_directories(root / "fake_claude", ec);
    setenv("FAKE_CLAUDE_RECORD_DIR", (root / "fake_claude").c_str(), 1);
    if (!scenario.empty()) setenv("FAKE_CLAUDE_SCENARIO", fs::absolute(scenario).c_str(), 1);
  }

  if (!fake_codex.empty()) {
    fs::path bin = root / "bin";
    fs::create_directories(bin, ec);
    std::string target = fs::absolute(fake_codex).string();
    std::string quoted = "'";
    for (char c : target) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    {
      std::ofstream script(bin / "codex", std::ios::trunc);
      script << "#!/bin/sh\n"
             << "if [ \"$1\" = --version ]; then echo 'codex-cli 0.177.3'; exit 0; fi\n"
             << "exec " << quoted << " \"$@\"\n";
    }
    fs::permissions(bin / "codex", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec, ec);
    if (ec) {
      std::fprintf(stderr, "page_harness: cannot write %s: %s\n", (bin / "codex").c_str(), ec.message().c_str());
      return 1;
    }
    if (fake_claude.empty()) {
      std::string path = bin.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
      setenv("PATH", path.c_str(), 1);
    }
    fs::create_directories(root / "fake_codex", ec);
    setenv("FAKE_CODEX_RECORD_DIR", (root / "fake_codex").c_str(), 1);
    if (!scenario.empty()) setenv("FAKE_CODEX_SCENARIO", fs::absolute(scenario).c_str(), 1);
  }

  if (fake_terminal || !fake_cc_switch.empty()) {
    fs::path bin = root / "bin";
    fs::create_directories(bin, ec);
    if (fake_claude.empty() && fake_codex.empty()) {
      std::string path = bin.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
      setenv("PATH", path.c_str(), 1);
    }
    if (fake_terminal) {
      fs::create_directories(root / "terminal", ec);
      std::string dir = ShellQuote((root / "terminal").string());
      if (!WriteProgram(bin / "x-terminal-emulator",
                        "#!/bin/sh\n"
                        "n=$(ls " + dir + " | wc -l)\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + dir + "/args-$n.tmp\n"
                        "mv " + dir + "/args-$n.tmp " + dir + "/args-$n\n")) {
        std::fprintf(stderr, "page_harness: cannot write the terminal stand-in\n");
        return 1;
      }
    }
    if (!fake_cc_switch.empty()) {
      fs::create_symlink(fs::absolute(fake_cc_switch), bin / "cc-switch", ec);
      setenv("FAKE_CCSWITCH_LOG", (root / "cc_switch.log").c_str(), 1);
      std::string error;
      if (ec || !CreateCCSwitchDB(&error)) {
        std::fprintf(stderr, "page_harness: cannot set up cc-switch: %s%s\n", ec.message().c_str(), error.c_str());
        return 1;
      }
    }
  }
  for (const auto& kv : app_env) {
    auto eq = kv.find('=');
    setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
  }

  veltrix::clientconfig::SetDesktopMode(true);
  veltrix::clientconfig::UpdateGlobalConfigPath();
  veltrix::applog::SetDefaultLogFolder(veltrix::clientconfig::LogDir());
  if (!veltrix::applog::Init("")) veltrix::applog::InitFallbackFile();

  if (signed_in) {
    auto& config = veltrix::clientconfig::GetConfigManager();
    (void)config.Load();
    veltrix::clientconfig::SaaSConfig saas = config.GetSaaS();
    saas.AccessToken = service.AccessToken();
    saas.RefreshToken = service.RefreshToken();
    saas.Email = "harness@example.test";
    if (!api_key.empty()) saas.APIKey = api_key;
    config.SetSaaS(saas);
    if (auto saved = config.Save(); !saved) {
      std::fprintf(stderr, "page_harness: cannot seed the sign-in: %s\n", saved.error().message().c_str());
      return 1;
    }
  }

  std::string token = RandomToken();
  Harness harness(veltrix::app::NewApp(), token, service);

  httplib::Server server;
  // Long polls hold a worker each; page calls overlap.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // One request per connection: an idle kept-alive connection would hold the
  // stop back for its whole time-out.
  server.set_keep_alive_max_count(1);
  int bound = port > 0 ? (server.bind_to_port("127.0.0.1", port) ? port : -1) : server.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    std::fprintf(stderr, "page_harness: cannot bind 127.0.0.1\n");
    return 1;
  }
  harness.Routes(server, bound);
  std::atomic<bool> served{false};
  std::thread serving([&server, &served] {
    server.listen_after_bind();
    served = true;
  });
  // server.stop() does nothing before the server runs, and the listen would
  // then never end: stop only once it runs (or its listen gave up).
  while (!server.is_running() && !served) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  veltrix::gojson::Writer ready;
  ready.BeginObject()
      .Field("url", "http://127.0.0.1:" + std::to_string(bound) + "/")
      .Field("token", token)
      .Field("home", home.string())
      .Field("service", service.BaseURL())
      .EndObject();
  std::cout << "READY " << ready.Take() << std::endl;

  // Runs until the test closes our standard input.
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  harness.Close();
  server.stop();
  serving.join();
  service.Stop();
  catalog.Stop();
  // The CC Switch stand-in the App restarted runs detached: end it here.
  if (!fake_cc_switch.empty()) {
    for (pid_t pid : veltrix::process::FindProcessesByExecutable((root / "bin" / "cc-switch").string())) ::kill(pid, SIGTERM);
  }
  return 0;
}
