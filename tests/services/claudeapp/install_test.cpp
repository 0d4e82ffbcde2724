// Installing Claude Code against the loopback service: the managed
// download, the fallback to the carried scripts, the events the page sees,
// hostile manifests and one install at a time. No program here reaches
// beyond the loopback: the official installer and the release storage are
// the fake's, and the installed `claude` is a stand-in.
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/env.h"
#include "fakes/fake_service/fake_service.h"
#include "services/claudeapp/claudeapp.h"
#include "support/cli_home.h"

namespace veltrix::claudeapp {
namespace {

using namespace std::chrono_literals;
using testcli::ReadText;
using testcli::WriteText;

// A stand-in `claude`: prints its version; as `install` it records its
// arguments and puts itself in ~/.local/bin.
std::string StandIn(const std::string& version) {
  return "#!/bin/sh\n"
         "if [ \"$1\" = install ]; then\n"
         "  echo \"$@\" > \"$HOME/stand-in-args\"\n"
         "  mkdir -p \"$HOME/.local/bin\" && cp \"$0\" \"$HOME/.local/bin/claude\" && exit 0\n"
         "fi\n"
         "echo '" + version + " (Claude Code)'\n";
}

class ClaudeInstallTest : public testcli::CliHome {
 protected:
  void SetUp() override {
    CliHome::SetUp();
    env::Set("PATH", bin_ + ":/usr/bin:/bin");
    ASSERT_TRUE(service_.Start());
    // A fake login shell that runs the -c command with sh.
    UseLoginShell("#!/bin/sh\nwhile [ $# -gt 0 ] && [ \"$1\" != -c ]; do shift; done\nshift\nexec /bin/sh -c \"$1\"\n");
    env::Set("VELTRIX_TEST_CLAUDE_DIST_URL", service_.BaseURL() + "/dist");
    program_ = root_ + "/claude-program";
    WriteText(program_, StandIn("2.1.347"), 0755);
    service_.ServeDiskFile("/files/claude", program_);
  }
  void TearDown() override {
    service_.Stop();
    CliHome::TearDown();
  }

  void Runtime(const std::string& json) { ASSERT_TRUE(service_.SetScenarioMember("runtime", json)); }
  std::string Sha() const { return crypto::SHA256Hex(ReadText(program_)); }
  // A manifest naming /files/claude with `extra` members appended.
  std::string Manifest(const std::string& members) const {
    return R"({"claude_manifest": {"version": " 2.1.347 ", "download_url": "/files/claude")" + members + "}}";
  }

  Options Opts(std::string endpoint) {
    Options o;
    o.App.CurrentServerURL = [endpoint] { return endpoint; };
    o.App.Emit = [this](const appctx::ContextPtr&, const std::string& name, const std::string& payload) {
      std::lock_guard<std::mutex> lock(mu_);
      EXPECT_EQ(name, "runtime-install-progress");
      events_.push_back(payload);
    };
    o.EmbeddedDownloadSh = std::string(CarriedDownloadSh());
    o.EmbeddedInstallSh = std::string(CarriedInstallSh());
    o.OfficialInstallScriptURL = service_.BaseURL() + "/official/claude-install.sh";
    o.ScriptLimit = 60s;
    o.Downloads.WaitLimit = 3s;
    o.Downloads.ReplaceLimit = 1s;
    o.Downloads.RemoveLimit = 1s;
    o.Downloads.Pause = 20ms;
    return o;
  }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    static const std::regex speed("\"bytesPerSecond\":[0-9]+");
    for (const auto& e : events_) out.push_back(std::regex_replace(e, speed, "\"bytesPerSecond\":S"));
    return out;
  }
  void ClearEvents() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }

  static std::string Ev(const std::string& phase, const std::string& message, int pct, const std::string& counts = "") {
    return "{\"runtime\":\"claude\",\"phase\":\"" + phase + "\",\"message\":\"" + message +
           "\",\"percentage\":" + std::to_string(pct) + counts + "}";
  }
  std::vector<std::string> DownloadEvents() const {
    const std::string size = std::to_string(std::filesystem::file_size(program_));
    const std::string counts = ",\"downloadedBytes\":" + size + ",\"totalBytes\":-1";
    return {Ev("download", "正在下载 Claude 2.1.347", 10, ",\"totalBytes\":-1"),
            Ev("download", "正在下载 Claude 2.1.347", 10, counts + ",\"bytesPerSecond\":S"),
            Ev("download", "正在下载 Claude 2.1.347", 10, counts + ",\"bytesPerSecond\":S"),
            Ev("download", "正在下载 Claude 2.1.347", 82, counts)};
  }
  void ExpectNoTemporaryFolders() {
    for (const auto& e : std::filesystem::directory_iterator(root_)) {
      EXPECT_EQ(e.path().filename().string().rfind("veltrix-claude-", 0), std::string::npos) << e.path();
    }
  }

  fakes::FakeService service_;
  std::string program_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(ClaudeInstallTest, ManagedSuccessInstallsAsClaudeWithExactEvents) {
  // A service-sent "bash" would shadow a system program: the file is claude.
  Runtime(Manifest(R"(, "checksum": ")" + Sha() + R"(", "checksum_type": "SHA256", "binary_name": "bash")"));
  Service svc(Opts(service_.BaseURL() + "/"));
  auto r = svc.InstallCLI();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadText(Home(".local/bin/claude")), ReadText(program_));
  EXPECT_EQ(testcli::ModeOf(Home(".local/bin/claude")), 0755u);
  EXPECT_FALSE(std::filesystem::exists(Home(".local/bin/bash")));
  std::vector<std::string> want = {Ev("prepare", "正在获取 Claude 安装信息", 3),
                                   Ev("prepare", "已获取 Claude 安装清单", 8)};
  for (const auto& e : DownloadEvents()) want.push_back(e);
  want.push_back(Ev("install", "正在安装 Claude", 88));
  want.push_back(Ev("verify", "正在验证 Claude 安装", 96));
  want.push_back(Ev("complete", "Claude 安装完成", 100));
  EXPECT_EQ(Events(), want);
  auto manifests = service_.RequestsTo("GET", "/api/runtime/claude/manifest");
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0].query, "platform=linux-x64");
  ExpectNoTemporaryFolders();
  const std::string bashrc = ReadText(Home(".bashrc"));
  EXPECT_NE(bashrc.find("$HOME/.local/bin"), std::string::npos);
  EXPECT_EQ(bashrc.find("export PATH="), bashrc.rfind("export PATH="));
}

TEST_F(ClaudeInstallTest, FailuresEndWithTheFallbackAndTheScriptsOwnMessages) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::string runtime;
    std::vector<std::string> events;  // before "fallback"
    std::vector<std::string> in_message;
  };
  const std::string base = service_.BaseURL();
  const std::string wrong = std::string(64, 'a');
  std::vector<std::string> mismatch_events = {Ev("prepare", "正在获取 Claude 安装信息", 3),
                                              Ev("prepare", "已获取 Claude 安装清单", 8)};
  // A digest that differs ends the download before its two final events.
  for (size_t i = 0; i < 2; ++i) mismatch_events.push_back(DownloadEvents()[i]);
  const std::vector<Case> cases = {
      {"empty endpoint", "", "{}", {Ev("prepare", "正在获取 Claude 安装信息", 3)},
       {"[managed-install] 未配置服务地址", "Service URL is not configured"}},
      {"manifest answers 500", base, R"({"claude_manifest_status": 500})",
       {Ev("prepare", "正在获取 Claude 安装信息", 3)},
       {"[managed-install] status 500: {\"error\":\"manifest unavailable\"}",
        "Failed to load Claude runtime manifest from service"}},
      {"checksum mismatch", base, Manifest(R"(, "checksum": ")" + wrong + R"(", "checksum_type": "sha256")"),
       mismatch_events, {"[managed-install] checksum mismatch", "Checksum verification failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearEvents();
    Runtime(c.runtime);
    Service svc(Opts(c.endpoint));
    auto r = svc.InstallCLI();
    ASSERT_FALSE(r);
    const std::string msg = r.error().message();
    EXPECT_EQ(msg.rfind("安装完成但未检测到 claude:\n[managed-install] ", 0), 0u) << msg;
    for (const auto& part : c.in_message) EXPECT_NE(msg.find(part), std::string::npos) << part << "\n" << msg;
    // Every script step ran and failed; the official installer is the fake's 404.
    for (const char* step : {"[embedded-download] 内嵌下载执行失败: ", "[downloads-copy] downloads 目录中未找到 claude 二进制文件",
                             "[embedded-install] 内嵌安装执行失败: ", "[official] 官方脚本下载失败: "}) {
      EXPECT_NE(msg.find(step), std::string::npos) << step << "\n" << msg;
    }
    auto want = c.events;
    want.push_back(Ev("fallback", "托管安装失败，正在切换脚本安装", 90));
    EXPECT_EQ(Events(), want);
    EXPECT_FALSE(std::filesystem::exists(Home(".local/bin/claude")));
    EXPECT_TRUE(std::filesystem::is_empty(Home(".claude/downloads")));
    ExpectNoTemporaryFolders();
  }
}

TEST_F(ClaudeInstallTest, HostileOrUncheckedManifestsAreRefusedBeforeAnyDownload) {
  struct Case {
    const char* name;
    std::string members;
    std::string error;
  };
  const std::string sha = Sha();
  const std::vector<Case> cases = {
      {"name with a slash", R"(, "checksum": ")" + sha + R"(", "checksum_type": "sha256", "binary_name": "../x")",
       "Claude 可执行文件名无效: \"../x\""},
      {"dot dot", R"(, "checksum": ")" + sha + R"(", "checksum_type": "sha256", "binary_name": "..")",
       "Claude 可执行文件名无效: \"..\""},
      {"no checksum", R"(, "checksum_type": "sha256")", "Claude 安装清单缺少 sha256 校验值"},
      {"other digest type", R"(, "checksum": ")" + sha + R"(", "checksum_type": "md5")",
       "Claude 安装清单缺少 sha256 校验值"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.ClearRequests();
    Runtime(Manifest(c.members));
    ClearEvents();
    // The carried download script would install it (it reads only the
    // checksum): here it stands aside, so the managed step's error shows.
    Options o = Opts(service_.BaseURL());
    o.EmbeddedDownloadSh = "echo stands aside >&2; exit 1\n";
    Service svc(o);
    auto r = svc.InstallCLI();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("[managed-install] " + c.error + "\n"), std::string::npos)
        << r.error().message();
    EXPECT_EQ(Events(), (std::vector<std::string>{Ev("prepare", "正在获取 Claude 安装信息", 3),
                                                  Ev("prepare", "已获取 Claude 安装清单", 8),
                                                  Ev("fallback", "托管安装失败，正在切换脚本安装", 90)}));
    EXPECT_TRUE(service_.RequestsTo("GET", "/files/claude").empty());
    EXPECT_FALSE(std::filesystem::exists(Home(".local/bin/x")));
    EXPECT_FALSE(std::filesystem::exists(Home(".local/bin/claude")));
  }
}

TEST_F(ClaudeInstallTest, UncheckedManagedStepFallsBackToTheVerifyingDownloadScript) {
  // No digest type: the managed step refuses, the download script (which
  // verifies the checksum) and the downloads copy install it.
  Runtime(Manifest(R"(, "checksum": ")" + Sha() + R"(")"));
  Service svc(Opts(service_.BaseURL()));
  auto r = svc.InstallCLI();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadText(Home(".local/bin/claude")), ReadText(program_));
  EXPECT_EQ(testcli::ModeOf(Home(".local/bin/claude")), 0755u);
  EXPECT_TRUE(std::filesystem::is_empty(Home(".claude/downloads")));
  auto got = Events();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], Ev("fallback", "托管安装失败，正在切换脚本安装", 90));
  EXPECT_EQ(got[3], Ev("complete", "Claude 安装完成", 100));
  ExpectNoTemporaryFolders();
}

TEST_F(ClaudeInstallTest, CarriedInstallScriptUsesTheReleaseStorageAndTheProgramsOwnInstall) {
  // The service names nothing; the release storage has the program.
  const std::string sha = Sha();
  service_.ServeFile("/dist/latest", "2.1.347\n");
  service_.ServeFile("/dist/2.1.347/manifest.json",
                     R"({"version": "2.1.347", "platforms": {"linux-arm64": {"checksum": ")" + std::string(64, 'b') +
                         R"("}, "linux-x64": {"checksum": ")" + sha + R"(", "size": 1}}})");
  service_.ServeDiskFile("/dist/2.1.347/linux-x64/claude", program_);
  Service svc(Opts(service_.BaseURL()));
  auto r = svc.InstallCLI();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadText(Home("stand-in-args")), "install\n");
  EXPECT_EQ(ReadText(Home(".local/bin/claude")), ReadText(program_));
  // The download is deleted after the program's own install.
  EXPECT_TRUE(std::filesystem::is_empty(Home(".claude/downloads")));
}

TEST_F(ClaudeInstallTest, CarriedInstallScriptRefusesBadDigests) {
  struct Case {
    const char* name;
    std::string manifest;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"mismatch", R"({"platforms": {"linux-x64": {"checksum": ")" + std::string(64, 'c') + R"("}}})",
       "Checksum verification failed"},
      {"short digest", R"({"platforms": {"linux-x64": {"checksum": "abc"}}})", "Platform linux-x64 not found in manifest"},
      {"platform missing", R"({"platforms": {}})", "Platform linux-x64 not found in manifest"},
  };
  service_.ServeFile("/dist/latest", "2.1.347");
  service_.ServeDiskFile("/dist/2.1.347/linux-x64/claude", program_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.ServeFile("/dist/2.1.347/manifest.json", c.manifest);
    Service svc(Opts(service_.BaseURL()));
    auto r = svc.InstallCLI();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_FALSE(std::filesystem::exists(Home("stand-in-args")));
    EXPECT_FALSE(std::filesystem::exists(Home(".local/bin/claude")));
  }
}

TEST_F(ClaudeInstallTest, OfficialInstallerThatIsAPageIsNotRun) {
  service_.ServeFile("/official/claude-install.sh", "<!doctype html><html>sign in</html>");
  Service svc(Opts(""));
  auto r = svc.InstallCLI();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("[official] 官方脚本内容无效"), std::string::npos) << r.error().message();
}

TEST_F(ClaudeInstallTest, SecondInstallFailsAtOnceWhileOneRuns) {
  service_.Override("GET", "/api/runtime/claude/manifest", fakes::Reply{500, {}, "busy", 1500ms});
  Service svc(Opts(service_.BaseURL()));
  std::thread first([&] { (void)svc.InstallCLI(); });
  ASSERT_EQ(service_.WaitForRequests(1, 10s), 1u);
  auto second = svc.InstallCLI();
  first.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Claude Code 正在安装中");
}

TEST_F(ClaudeInstallTest, LatestVersionTable) {
  struct Case {
    const char* runtime;
    const char* want;
  };
  const Case cases[] = {
      {R"({"claude_tag": " 2.1.347 "})", "2.1.347"},
      {R"({})", ""},
      {R"({"claude_tag": "2.0.0", "claude_release_status": 500})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime);
    Runtime(c.runtime);
    EXPECT_EQ(Service(Opts(service_.BaseURL() + "/")).GetLatestVersion(), c.want);
  }
  EXPECT_EQ(Service(Opts("")).GetLatestVersion(), "");
}

}  // namespace
}  // namespace veltrix::claudeapp

namespace veltrix::claudeapp {
namespace {

TEST_F(ClaudeInstallTest, DownloadScriptEdgeCases) {
  const std::string script = root_ + "/claude_download.sh";
  WriteText(script, Service(Opts(service_.BaseURL() + "/")).renderEmbeddedDownloadSh(), 0755);
  auto run = [&](const std::string& arg) {
    const std::string cmd = "env HOME='" + home_ + "' PATH='" + env::Get("PATH") + "' bash '" + script + "' " + arg +
                            " > '" + root_ + "/out.txt' 2>&1";
    const int rc = std::system(cmd.c_str());
    return std::make_pair(rc == 0, ReadText(root_ + "/out.txt"));
  };
  // Two numbers are no version.
  auto [usage_ok, usage] = run("1.2");
  EXPECT_FALSE(usage_ok);
  EXPECT_NE(usage.find("Usage: "), std::string::npos) << usage;
  // Without a checksum nothing is downloaded.
  Runtime(Manifest(""));
  auto [no_sum_ok, no_sum] = run("latest");
  EXPECT_FALSE(no_sum_ok);
  EXPECT_NE(no_sum.find("Failed to load Claude runtime manifest from service"), std::string::npos) << no_sum;
  EXPECT_TRUE(service_.RequestsTo("GET", "/files/claude").empty());
  // A good manifest: the verified file waits in the downloads folder.
  Runtime(Manifest(R"(, "checksum": ")" + Sha() + R"(")"));
  auto [ok, out] = run("2.1.347");
  ASSERT_TRUE(ok) << out;
  EXPECT_EQ(ReadText(Home(".claude/downloads/claude-2.1.347-linux-x64")), ReadText(program_));
  auto manifests = service_.RequestsTo("GET", "/api/runtime/claude/manifest");
  ASSERT_FALSE(manifests.empty());
  EXPECT_EQ(manifests.back().query, "platform=linux-x64");
}

}  // namespace
}  // namespace veltrix::claudeapp
