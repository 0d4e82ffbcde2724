// Installing the Codex CLI against the loopback service: the managed
// package, the fallback to the carried script, the events the page sees,
// hostile release tags and one install at a time.
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "fakes/fake_service/fake_service.h"
#include "services/codexapp/codexapp.h"
#include "support/cli_home.h"

namespace veltrix::codexapp {
namespace {

using namespace std::chrono_literals;
using testcli::ReadText;
using testcli::WriteText;

// Folder inside the package that holds both programs. It has to start with "package", the one
// folder that Package() puts into the archive.
constexpr const char* kVendor = "package/vendor/x86_64-unknown-linux-musl";

// A test builds an archive with Package(), tells the loopback service what to offer through
// Runtime(), and runs an install with Opts(), which sends every address to that service. Emitted
// events collect in events_, and Events() returns them in a form that can be compared exactly.
class CodexInstallTest : public testcli::CliHome {
 protected:
  void SetUp() override {
    // Must come first, because the lines below use the folders that the base class prepares.
    CliHome::SetUp();
    // Scripts need the system tools; the fake bin folder comes first.
    env::Set("PATH", bin_ + ":/usr/bin:/bin");
    ASSERT_TRUE(service_.Start());
    // A fake login shell that runs the -c command with sh.
    UseLoginShell("#!/bin/sh\nwhile [ $# -gt 0 ] && [ \"$1\" != -c ]; do shift; done\nshift\nexec /bin/sh -c \"$1\"\n");
  }
  void TearDown() override {
    service_.Stop();
    CliHome::TearDown();
  }

  // A package holding a fake codex printing `version` and a fake rg.
  std::string Package(const std::string& version, bool with_rg = true) {
    // Each version has its own stage folder, so a package built without rg cannot pick up an rg
    // from another version's stage.
    const std::string stage = root_ + "/stage-" + version;
    WriteText(stage + "/" + kVendor + "/codex/codex", testcli::PrintingProgram("codex-cli " + version), 0755);
    if (with_rg) WriteText(stage + "/" + kVendor + "/path/rg", testcli::PrintingProgram("ripgrep 14"), 0755);
    const std::string out = root_ + "/codex-" + version + ".tgz";
    // With -C the entries start at "package/" and not at the temporary folder's full path.
    const std::string cmd = "tar -czf '" + out + "' -C '" + stage + "' package";
    // A function that returns a value cannot use ASSERT, which returns without one, so a failed
    // tar is only recorded here.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return out;
  }

  // The ASSERT leaves only this helper when it fails. The test is marked as failed but goes on
  // with its next line.
  void Runtime(const std::string& json) { ASSERT_TRUE(service_.SetScenarioMember("runtime", json)); }

  Options Opts(std::string endpoint) {
    Options o;
    // The endpoint is captured by value, because the callback is used long after this function has
    // returned.
    o.App.CurrentServerURL = [endpoint] { return endpoint; };
    o.App.Emit = [this](const appctx::ContextPtr&, const std::string& name, const std::string& payload) {
      // Guards events_ against an install running on another thread, as in
      // SecondInstallFailsAtOnceWhileOneRuns.
      std::lock_guard<std::mutex> lock(mu_);
      EXPECT_EQ(name, "runtime-install-progress");
      events_.push_back(payload);
    };
    o.EmbeddedInstallSh = std::string(CarriedInstallSh());
    // Never beyond the loopback: the official script is the fake's 404.
    o.OfficialInstallScriptURL = service_.BaseURL() + "/official/codex-install.sh";
    o.ScriptLimit = 60s;
    return o;
  }

  // The events with the measured speed replaced by "S".
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    // The speed depends on the machine and differs between runs. With it replaced, whole event
    // texts can be compared.
    static const std::regex speed("\"bytesPerSecond\":[0-9]+");
    for (const auto& e : events_) out.push_back(std::regex_replace(e, speed, "\"bytesPerSecond\":S"));
    return out;
  }

  // Builds the event with its keys in the exact order expected from the program. `counts` is raw
  // JSON placed before the closing brace, so it must bring its own leading comma.
  static std::string Ev(const std::string& phase, const std::string& message, int pct, const std::string& counts = "") {
    return "{\"runtime\":\"codex\",\"phase\":\"" + phase + "\",\"message\":\"" + message +
           "\",\"percentage\":" + std::to_string(pct) + counts + "}";
  }

  fakes::FakeService service_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(CodexInstallTest, ManagedSuccessInstallsBothProgramsWithExactEvents) {
  const std::string pkg = Package("0.46.0");
  // Taken from the real archive, since its compressed size is not known beforehand and the
  // expected events contain it.
  const std::string size = std::to_string(std::filesystem::file_size(pkg));
  Runtime(R"({"codex_tag": "rust-v0.46.0", "codex_package": ")" + pkg + R"("})");
  // The slash at the end checks that joining the address to a path does not double it.
  Service svc(Opts(service_.BaseURL() + "/"));
  auto r = svc.InstallCLI();
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(ReadText(Home(".local/bin/codex")), testcli::PrintingProgram("codex-cli 0.46.0"));
  EXPECT_EQ(testcli::ModeOf(Home(".local/bin/codex")), 0755u);
  EXPECT_EQ(testcli::ModeOf(Home(".local/bin/rg")), 0755u);
  // With a total of -1 no share of the download can be worked out, so the percentage stays at 10
  // while bytes arrive and then goes to 82 at the end.
  const std::vector<std::string> want = {
      Ev("prepare", "正在获取 Codex 版本信息", 3),
      Ev("prepare", "已获取 Codex 安装清单", 8),
      // The fake sends the package in chunks without a declared length.
      Ev("download", "正在下载 Codex 0.46.0", 10, ",\"totalBytes\":-1"),
      // The first chunk always reports; then the forced report and the end.
      Ev("download", "正在下载 Codex 0.46.0", 10, ",\"downloadedBytes\":" + size + ",\"totalBytes\":-1,\"bytesPerSecond\":S"),
      Ev("download", "正在下载 Codex 0.46.0", 10, ",\"downloadedBytes\":" + size + ",\"totalBytes\":-1,\"bytesPerSecond\":S"),
      Ev("download", "正在下载 Codex 0.46.0", 82, ",\"downloadedBytes\":" + size + ",\"totalBytes\":-1"),
      Ev("install", "正在安装 Codex", 88),
      Ev("verify", "正在验证 Codex 安装", 96),
      Ev("complete", "Codex 安装完成", 100),
  };
  // Compares the whole list, so an extra event, such as a switch to the script, fails the test as
  // surely as a missing one.
  EXPECT_EQ(Events(), want);
  auto downloads = service_.RequestsTo("GET", "/api/runtime/codex/download");
  ASSERT_EQ(downloads.size(), 1u);
  // The tag is sent as it came, while the asset name uses the bare version and writes the amd64
  // machine as x64.
  EXPECT_EQ(downloads[0].query, "os=linux&arch=amd64&tag=rust-v0.46.0&asset=codex-npm-linux-x64-0.46.0.tgz");
  // The temporary folders are gone.
  for (const auto& e : std::filesystem::directory_iterator(root_)) {
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the name begins with the prefix.
    EXPECT_EQ(e.path().filename().string().rfind("veltrix-codex-", 0), std::string::npos) << e.path();
  }
  // The profile line is written once.
  const std::string bashrc = ReadText(Home(".profile")) + ReadText(Home(".bashrc"));
  // The first and last places found are the same only if there is no second copy.
  EXPECT_EQ(bashrc.find("export PATH="), bashrc.rfind("export PATH="));
}

TEST_F(CodexInstallTest, HostileOrMissingTagsAreRefusedBeforeAnyDownload) {
  // One tag with path pieces after a valid prefix, one without the prefix, and one that is blank.
  for (const char* tag : {"rust-v../../x", "latest", "  "}) {
    SCOPED_TRACE(tag);
    service_.ClearRequests();
    {
      // The inner block gives the mutex back before InstallCLI runs. The Emit callback takes the
      // same mutex and would otherwise block.
      std::lock_guard<std::mutex> lock(mu_);
      events_.clear();
    }
    Runtime(std::string(R"({"codex_tag": ")") + tag + R"("})");
    Service svc(Opts(service_.BaseURL()));
    auto r = svc.InstallCLI();
    ASSERT_FALSE(r);
    // Looks for a part of the message, because the failure of the script follows it in the same
    // text.
    EXPECT_NE(r.error().message().find("[managed-install] 无法解析 Codex 版本"), std::string::npos)
        << r.error().message();
    // Covers the requests of both the managed step and the script, since both run before
    // InstallCLI gives up.
    for (const auto& req : service_.Requests()) {
      EXPECT_EQ(req.query.find(".."), std::string::npos) << req.path << "?" << req.query;
    }
    // The carried script refuses the tag as well, so nothing was downloaded.
    EXPECT_TRUE(service_.RequestsTo("GET", "/api/runtime/codex/download").empty());
    EXPECT_FALSE(std::filesystem::exists(Home(".local/bin/codex")));
  }
}

TEST_F(CodexInstallTest, EmptyEndpointFallsBackAndFails) {
  Service svc(Opts(""));
  auto r = svc.InstallCLI();
  ASSERT_FALSE(r);
  const std::string msg = r.error().message();
  // The message is nested: the outer list names the managed step and the script, and the script's
  // entry is itself a list with an embedded and an official part. Only the fixed beginning is
  // compared, as the output of the script comes after it.
  EXPECT_EQ(msg.rfind("所有 Codex 安装方式均失败:\n[managed-install] 未配置服务地址\n[fallback-script] 所有 Codex 安装方式均失败:\n"
                      "[embedded] 内嵌安装失败: ",
                      0),
            0u)
      << msg;
  EXPECT_NE(msg.find("Service URL is not configured"), std::string::npos) << msg;
  // The official address leads to the loopback service, which has no such script, so this last way
  // fails without leaving the machine.
  EXPECT_NE(msg.find("[official] Codex 官方脚本下载失败: curl/wget unavailable or download failed"), std::string::npos)
      << msg;
  // A failed install ends with the switch to the script. No "complete" event follows, and the
  // error reaches the caller through the return value.
  EXPECT_EQ(Events(), (std::vector<std::string>{Ev("prepare", "正在获取 Codex 版本信息", 3),
                                                Ev("fallback", "托管安装失败，正在切换脚本安装", 90)}));
}

TEST_F(CodexInstallTest, FailingManagedDownloadFallsBackToTheCarriedScript) {
  const std::string pkg = Package("0.47.1");
  // The managed step asks with arch=amd64, the script with arch=x86_64.
  Runtime(R"({"codex_tag": "rust-v0.47.1", "codex_package": ")" + pkg +
          R"(", "codex_download_status_for_arch": {"amd64": 500}})");
  Service svc(Opts(service_.BaseURL()));
  auto r = svc.InstallCLI();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadText(Home(".local/bin/codex")), testcli::PrintingProgram("codex-cli 0.47.1"));
  auto got = Events();
  // Must stop the test here, because the index got.size() - 2 below would wrap around on a shorter
  // list.
  ASSERT_GE(got.size(), 3u);
  // Nothing is reported between the switch and the end, so the script's own steps do not show up
  // as events.
  EXPECT_EQ(got[got.size() - 2], Ev("fallback", "托管安装失败，正在切换脚本安装", 90));
  EXPECT_EQ(got.back(), Ev("complete", "Codex 安装完成", 100));
  auto downloads = service_.RequestsTo("GET", "/api/runtime/codex/download");
  // The first request is the managed step that failed and the second is the script's. Both ask for
  // the same tag, but the script names the machine x86_64.
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[1].query, "os=linux&arch=x86_64&tag=rust-v0.47.1&asset=codex-npm-linux-x64-0.47.1.tgz");
  // The script's profile line is the one the program's PATH set-up writes.
  const std::string profile = ReadText(Home(".profile"));
  const std::string line = "export PATH=\"" + Home(".local/bin") + ":$PATH\"";
  EXPECT_NE(profile.find(line), std::string::npos) << profile;
  EXPECT_EQ(profile.find(line), profile.rfind(line)) << profile;
}

// Both ways fetch the same package, so the script cannot rescue the install. Each must find the
// gap itself, which is why both messages are looked for.
TEST_F(CodexInstallTest, PackageWithoutRgFallsBackAndNamesIt) {
  const std::string pkg = Package("0.48.0", /*with_rg=*/false);
  Runtime(R"({"codex_tag": "rust-v0.48.0", "codex_package": ")" + pkg + R"("})");
  Service svc(Opts(service_.BaseURL()));
  auto r = svc.InstallCLI();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("[managed-install] Codex 安装包缺少文件: rg"), std::string::npos)
      << r.error().message();
  EXPECT_NE(r.error().message().find("The package lacks rg"), std::string::npos) << r.error().message();
}

TEST_F(CodexInstallTest, SecondInstallFailsAtOnceWhileOneRuns) {
  // Holds back the answer to the release request, which keeps the first install busy long enough
  // for the second call to meet it.
  service_.Override("GET", "/api/runtime/codex/release/latest", fakes::Reply{500, {}, "busy", 1500ms});
  Service svc(Opts(service_.BaseURL()));
  std::thread first([&] { (void)svc.InstallCLI(); });
  // Once a request has arrived, the first install is certainly under way. Without this wait the
  // second call might start first and win.
  ASSERT_EQ(service_.WaitForRequests(1, 10s), 1u);
  auto second = svc.InstallCLI();
  // Joined before the check on `second`, because a failed ASSERT leaves the function, and
  // destroying a thread that is still joinable ends the whole program.
  first.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Codex 正在安装中");
  // Once the first has returned, a new install may start.
  service_.ClearOverride("GET", "/api/runtime/codex/release/latest");
  auto third = svc.InstallCLI();
  ASSERT_FALSE(third);
  // No package has been set up, so this install fails too. It only matters that the reason is no
  // longer the running install.
  EXPECT_NE(third.error().message(), "Codex 正在安装中");
}

// Showing a version is more lenient than installing one: the prefix "rust-v" is removed if
// present, and a tag without it, like " nightly ", is just trimmed. A missing tag, an error status
// or an empty endpoint gives an empty text and no error.
TEST_F(CodexInstallTest, LatestVersionTable) {
  struct Case {
    const char* runtime;
    const char* want;
  };
  const Case cases[] = {
      {R"({"codex_tag": "rust-v0.46.0"})", "0.46.0"},
      {R"({"codex_tag": " nightly "})", "nightly"},
      {R"({})", ""},
      {R"({"codex_tag": "rust-v1.0.0", "codex_release_status": 503})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime);
    Runtime(c.runtime);
    // Two slashes at the end of the endpoint must both go, or the request would miss its path.
    EXPECT_EQ(Service(Opts(service_.BaseURL() + "//")).GetLatestVersion(), c.want);
  }
  EXPECT_EQ(Service(Opts("")).GetLatestVersion(), "");
}

}  // namespace
}  // namespace veltrix::codexapp

namespace veltrix::codexapp {
namespace {

// The carried script run directly, under each POSIX shell we have.
class CodexScriptTest : public CodexInstallTest {
 protected:
  // Runs the rendered script with `shell`, extra environment entries and
  // arguments; (exit status 0, output).
  std::pair<bool, std::string> RunScript(const std::string& shell, const std::vector<std::string>& env_extra,
                                         const std::vector<std::string>& args = {}) {
    const std::string script = root_ + "/codex_install.sh";
    // This Service exists only to render the script with the loopback address in it. No install
    // runs through it.
    Options o = Opts(service_.BaseURL());
    WriteText(script, Service(o).renderEmbeddedInstallSh(), 0755);
    // `env` applies its assignments from left to right, so the HOME, PATH and SHELL added below
    // win over extra entries of the same name. All values stand in single quotes, which lets a
    // folder name contain a space but means that no value may contain a single quote.
    std::string cmd = "cd '" + root_ + "' && env";
    for (const auto& e : env_extra) cmd += " '" + e + "'";
    cmd += " HOME='" + home_ + "' PATH='" + env::Get("PATH") + "' SHELL=/bin/bash " + shell + " '" + script + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    // Sends errors to the same file as normal output, so the tests can look for either kind of
    // message in one text.
    cmd += " > '" + root_ + "/out.txt' 2>&1";
    int rc = std::system(cmd.c_str());
    return {rc == 0, ReadText(root_ + "/out.txt")};
  }
  std::vector<std::string> Shells() const {
    std::vector<std::string> out = {"sh", "bash"};
    // dash is not present on every system, so it is added only where it exists, while sh and bash
    // are taken for granted.
    if (std::filesystem::exists("/usr/bin/dash") || std::filesystem::exists("/bin/dash")) out.push_back("dash");
    return out;
  }
};

TEST_F(CodexScriptTest, InstallsIntoTheChosenFolderAndWritesItsPathOnce) {
  Runtime(R"({"codex_tag": "rust-v0.50.2", "codex_package": ")" + Package("0.50.2") + R"("})");
  for (const auto& shell : Shells()) {
    SCOPED_TRACE(shell);
    // Every shell starts from an empty home and an empty target folder. Leftovers from the shell
    // before would turn "Installing" into "Updating" and hide a profile line that was not written.
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    // The space in the name checks that the script quotes the folder wherever it uses it.
    const std::string dir = root_ + "/my tools";
    std::filesystem::remove_all(dir);
    auto [ok, out] = RunScript(shell, {"CODEX_INSTALL_DIR=" + dir});
    ASSERT_TRUE(ok) << out;
    EXPECT_NE(out.find("==> Installing Codex CLI"), std::string::npos) << out;
    EXPECT_NE(out.find("Codex CLI 0.50.2 installed successfully."), std::string::npos) << out;
    EXPECT_EQ(ReadText(dir + "/codex"), testcli::PrintingProgram("codex-cli 0.50.2"));
    EXPECT_EQ(testcli::ModeOf(dir + "/rg"), 0755u);
    const std::string line = "export PATH=\"" + dir + ":$PATH\"";
    // RunScript sets SHELL to bash, which is why the line is expected in .bashrc and not in
    // .profile.
    std::string bashrc = ReadText(Home(".bashrc"));
    EXPECT_NE(bashrc.find("# Added by Codex installer\n" + line + "\n"), std::string::npos) << bashrc;
    // A second run updates and does not add the line again.
    auto [again, out2] = RunScript(shell, {"CODEX_INSTALL_DIR=" + dir}, {"rust-v0.50.2"});
    ASSERT_TRUE(again) << out2;
    // The codex left by the first run makes this one an update, even though the version is the
    // same. The tag comes in as an argument this time, not from the release request.
    EXPECT_NE(out2.find("==> Updating Codex CLI"), std::string::npos) << out2;
    bashrc = ReadText(Home(".bashrc"));
    EXPECT_EQ(bashrc.find(line), bashrc.rfind(line)) << bashrc;
  }
}

TEST_F(CodexScriptTest, EdgeCases) {
  Runtime(R"({"codex_tag": "rust-v0.50.2", "codex_package": ")" + Package("0.50.2") + R"("})");
  const std::string bin = Home(".local/bin");
  for (const auto& shell : Shells()) {
    SCOPED_TRACE(shell);
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    // Already on PATH: no profile is touched.
    {
      const std::string path = env::Get("PATH");
      // RunScript copies the PATH of this process into its command, so the change has to be made
      // here. It is put back before the ASSERT, so a failure cannot carry the longer PATH into
      // other code.
      env::Set("PATH", bin + ":" + path);
      auto [ok, out] = RunScript(shell, {});
      env::Set("PATH", path);
      ASSERT_TRUE(ok) << out;
      EXPECT_FALSE(std::filesystem::exists(Home(".bashrc")));
      EXPECT_FALSE(std::filesystem::exists(Home(".profile")));
    }
    // A tag without "rust-v": no version.
    Runtime(R"({"codex_tag": "v9.9.9"})");
    auto [bad, out] = RunScript(shell, {});
    EXPECT_FALSE(bad);
    EXPECT_NE(out.find("Failed to resolve the latest Codex release version."), std::string::npos) << out;
    // A version holding a path piece never reaches the address.
    auto [slash, out2] = RunScript(shell, {}, {"0.1/../../x"});
    EXPECT_FALSE(slash);
    EXPECT_NE(out2.find("Invalid Codex version"), std::string::npos) << out2;
    // Puts the good tag back for the next shell, whose first run needs a package it can install.
    Runtime(R"({"codex_tag": "rust-v0.50.2", "codex_package": ")" + Package("0.50.2") + R"("})");
  }
  // Makes sure the loop below has something to check. Requests from every shell have collected by
  // now, so one pass covers them all.
  EXPECT_TRUE(service_.RequestsTo("GET", "/api/runtime/codex/download").size() >= 1u);
  for (const auto& r : service_.RequestsTo("GET", "/api/runtime/codex/download")) {
    EXPECT_EQ(r.query.find(".."), std::string::npos) << r.query;
  }
}

}  // namespace
}  // namespace veltrix::codexapp
