// The agent tab in the real window (WebKitGTK) with the real App, the real
// `claude` and the real `codex` talking to the loopback model stand-ins.
// Drives a Claude Code session, created in a chosen folder, through the
// page: send, streamed answer and tool card, Allow, Deny, interrupt, "/"
// completion, rename, delete; keeps a screenshot of the conversation; then
// one turn of a Codex session.
//
//   agent_window --out <folder> --claude <program> --codex <program> [--limit <seconds>]
//
// Prints one line per check and exits 0 when all passed, 77 (skipped) when
// a program is not installed; gives up after --limit seconds (default 280).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/binding.h"
#include "base/process.h"
#include "fakes/fake_anthropic/fake_anthropic.h"
#include "fakes/fake_openai/fake_openai.h"
#include "fakes/http_server/http_server.h"
#include "foundation/appctx/shell_context.h"
#include "foundation/applog/applog.h"
#include "foundation/clientconfig/clientconfig.h"
#include "platform/embedded_files.h"
#include "platform/gtk_shell_testing.h"
#include "platform/shell.h"
#include "page/window_checks.h"
#include "support/loopback_services.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using window_checks::Check;
using window_checks::Eval;
using window_checks::Until;
// Guards g_calls, which the page's call handler fills and the scenario reads.
std::mutex g_mu;
// Filled before a call is dispatched, so calls that fail are listed too. It is not cleared between
// steps, which is why later checks look at entry 1 for a second call.
std::vector<std::pair<std::string, std::string>> g_calls;  // method, arguments

// Returns copies in call order, so the caller can inspect them while more calls arrive.
std::vector<std::string> CallsOf(const std::string& method) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<std::string> out;
  for (const auto& [m, a] : g_calls) {
    if (m == method) out.push_back(a);
  }
  return out;
}

// Short helpers for the checks, kept on window. text gives "" and n gives 0 for a missing element,
// so a condition can be polled before the element exists, while type and key need it to be there.
// type uses the value setter of the prototype, past any setter placed on the element itself, and
// then fires the input event that page code listens for. The final 0 gives the script a plain
// result.
const char* kHelpers = R"JS(
window.__t = {
  q: (s) => document.querySelector(s),
  n: (s) => document.querySelectorAll(s).length,
  text: (s) => { const e = document.querySelector(s); return e ? e.innerText : ""; },
  click: (s) => { const e = document.querySelector(s); if (e) e.click(); return !!e; },
  type: (s, v) => {
    const e = document.querySelector(s);
    const proto = e instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value").set.call(e, v);
    e.dispatchEvent(new Event("input", { bubbles: true }));
    return true;
  },
  key: (s, key) => {
    const e = document.querySelector(s);
    e.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
    return true;
  },
}; 0
)JS";

// The words are pasted into a JavaScript string in single quotes, so they must not contain a
// single quote, a backslash or a line break. The folder path in Scenario is pasted the same way.
void Send(veltrix::platform::Shell& shell, const std::string& words) {
  Eval(shell, "__t.type('[data-testid=agent-input]', '" + words + "'); 0");
  Eval(shell, "__t.key('[data-testid=agent-input]', 'Enter'); 0");
}

void Shoot(const std::string& path) {
  veltrix::process::Options o;
  // Photographs the whole X screen with ImageMagick's import, so it needs that program and a
  // display.
  o.argv = {"import", "-window", "root", path};
  auto r = veltrix::process::Run(o, 30s);
  std::error_code ec;
  Check(r && r->status.Success() && fs::file_size(path, ec) > 0, "screenshot " + path);
}

// The steps build on each other: the page answers later than the click, so each step waits with
// Until before the next one acts, and call counts include those of earlier steps. A failed check
// is counted and read by main at the end.
void Scenario(veltrix::platform::Shell& shell, const std::string& out, const std::string& folder) {
  // Written without __t, which is installed only after this wait; a page load brings a new window
  // object and would drop helpers set earlier.
  Check(Until(shell, "document.querySelector('[data-testid=nav-chat]')", 120s), "the page loaded");
  Eval(shell, kHelpers);
  Eval(shell, "__t.click('[data-testid=nav-chat]'); 0");
  Check(Until(shell, "__t.n('[data-testid=agent-model] option') > 0"), "the agent tab shows the models");

  // The session in a chosen folder with blanks and CJK characters in its path.
  Eval(shell, "__t.click('[data-testid=agent-new-session]'); 0");
  // The dialog must be open before the next line, because type needs its input field.
  Check(Until(shell, "__t.q('[data-testid=agent-folder-input]')", 10s), "the new-session dialog opens");
  Eval(shell, "__t.type('[data-testid=agent-folder-input]', '" + folder + "'); 0");
  Eval(shell, "__t.click('[data-testid=agent-folder-create]'); 0");
  // An exact count, so the list has to be empty before this step.
  Check(Until(shell, "__t.n('[data-testid=agent-sessions] [data-session-id]') === 1"), "a session was created");
  auto created = CallsOf("CreateAgentSession");
  // Searches the raw argument text, so it relies on JSON without blanks after the colon and with
  // the folder's CJK characters unescaped.
  Check(created.size() == 1 && created[0].find("\"workingDir\":\"" + folder + "\"") != std::string::npos,
        "CreateAgentSession with the chosen folder (" + (created.empty() ? std::string() : created[0]) + ")");
  Check(Until(shell, "__t.text('[data-testid=agent-folder-path]') === '" + folder + "'"), "the session's folder stands in its header");

  // Allowed tool call.
  Send(shell, "USE_TOOL please");
  // click does nothing when its element is missing, so the card has to be there before Allow is
  // pressed below.
  Check(Until(shell, "__t.q('[data-testid=permission-card]')", 90s), "the permission card shows");
  Check(Eval(shell, "__t.text('[data-testid=permission-tool]')") == "Bash", "the card names Bash");
  Check(Until(shell, "__t.q('[data-testid=tool-card][data-tool=Bash]')"), "a Bash tool card shows");
  Eval(shell, "__t.click('[data-testid=permission-allow]'); 0");
  Check(Until(shell, "__t.text('[data-testid=agent-messages]').includes('Tool result seen')", 90s),
        "the answer after the allowed tool streams in");
  std::error_code ec;
  // Looked up only after the answer to the tool's result arrived, when the tool must have
  // finished. The file's place also shows that the chosen folder, and not HOME around it, was the
  // working folder.
  Check(fs::exists(fs::path(folder) / "made_by_tool.txt", ec), "the allowed tool ran in the session's folder");
  auto allow = CallsOf("RespondAgentPermission");
  Check(allow.size() == 1 && allow[0].find("\"approved\":true") != std::string::npos &&
            allow[0].find("\"decision\":\"approved\"") != std::string::npos,
        "RespondAgentPermission allowed (" + (allow.empty() ? std::string() : allow[0]) + ")");
  // The Send button is back once the agent is idle. The next message waits for this, so that it
  // starts a turn of its own.
  Check(Until(shell, "__t.q('[data-testid=agent-send]')", 60s), "the turn ended");

  // Denied tool call.
  Send(shell, "USE_TOOL again");
  Check(Until(shell, "__t.q('[data-testid=permission-card]')", 90s), "the second permission card shows");
  Eval(shell, "__t.click('[data-testid=permission-deny]'); 0");
  auto deny = CallsOf("RespondAgentPermission");
  Check(Until(shell, "!__t.q('[data-testid=permission-card]')", 60s), "the card went away after Deny");
  // Read again after the card has gone, so the call had time to be recorded. Entry 0 is the
  // earlier Allow, which makes the denial entry 1.
  deny = CallsOf("RespondAgentPermission");
  Check(deny.size() == 2 && deny[1].find("\"approved\":false") != std::string::npos &&
            deny[1].find("\"decision\":\"denied\"") != std::string::npos,
        "RespondAgentPermission denied");
  Check(Until(shell, "__t.q('[data-testid=agent-send]')", 90s), "the denied turn ended");

  // Interrupt a slow answer.
  Send(shell, "SLOW please");
  Check(Until(shell, "__t.q('[data-testid=agent-interrupt]')", 90s), "Interrupt shows while working");
  // Lets part of the slow answer appear before the screenshot. The answer has to last longer than
  // this pause and the screenshot together, or there is nothing left to interrupt.
  std::this_thread::sleep_for(1500ms);
  Shoot(out + "/agent_window.png");
  Eval(shell, "__t.click('[data-testid=agent-interrupt]'); 0");
  Check(Until(shell, "__t.q('[data-testid=agent-send]')", 60s), "the interrupted turn ended");
  Check(CallsOf("InterruptAgentSession").size() == 1, "InterruptAgentSession was called");

  // "/" completion.
  Eval(shell, "__t.type('[data-testid=agent-input]', '/'); 0");
  Check(Until(shell, "__t.n('[data-testid=agent-suggestions] [role=option]') > 1"), "\"/\" lists the commands");
  // Escape goes out while the suggestions are open, and the field is then emptied so that the lone
  // slash does not stay behind as a draft.
  Eval(shell, "__t.key('[data-testid=agent-input]', 'Escape'); __t.type('[data-testid=agent-input]', ''); 0");

  // Rename and delete.
  Eval(shell, "__t.click('[data-testid=agent-rename]'); 0");
  Check(Until(shell, "__t.q('[data-testid=agent-rename-input]')", 10s), "the rename dialog opens");
  Eval(shell, "__t.type('[data-testid=agent-rename-input]', 'Window session'); __t.click('[data-testid=agent-dialog-ok]'); 0");
  Check(Until(shell, "__t.text('[data-testid=agent-sessions]').includes('Window session')", 20s), "renamed");
  Eval(shell, "__t.click('[data-testid=agent-delete]'); 0");
  Check(Until(shell, "__t.q('[data-testid=agent-dialog-ok]')", 10s), "the delete dialog opens");
  Eval(shell, "__t.click('[data-testid=agent-dialog-ok]'); 0");
  // Waits for the row itself to vanish, not merely for the dialog to close.
  Check(Until(shell, "__t.n('[data-testid=agent-sessions] [data-session-id]') === 0", 30s), "deleted");

  // One turn of a Codex session.
  Eval(shell, "__t.click('[data-testid=agent-runtime-codex]'); 0");
  // The same dialog serves both runtimes; the button pressed before it decides which one the
  // session gets.
  Eval(shell, "__t.click('[data-testid=agent-new-session]'); 0");
  Check(Until(shell, "__t.q('[data-testid=agent-folder-input]')", 10s), "the Codex new-session dialog opens");
  Eval(shell, "__t.type('[data-testid=agent-folder-input]', '" + folder + "'); 0");
  Eval(shell, "__t.click('[data-testid=agent-folder-create]'); 0");
  Check(Until(shell, "__t.n('[data-testid=agent-sessions] [data-session-id]') === 1", 60s), "a Codex session was created");
  auto codexCreated = CallsOf("CreateAgentSession");
  // Entry 0 is still the Claude session from the start, so the Codex request is entry 1.
  Check(codexCreated.size() == 2 && codexCreated[1].find("\"runtime\":\"codex\"") != std::string::npos,
        "CreateAgentSession asked for Codex (" + (codexCreated.empty() ? std::string() : codexCreated.back()) + ")");
  Send(shell, "hello codex");
  Check(Until(shell, "__t.text('[data-testid=agent-messages]').includes('Hello from the fake model.')", 120s),
        "the Codex answer streams in");
  Check(Until(shell, "__t.q('[data-testid=agent-send]')", 60s), "the Codex turn ended");
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, claude, codex;
  int limit = 280;
  // Options come in pairs. An unknown option is passed over with its value, and a last option
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--out") out = argv[i + 1];
    if (a == "--claude") claude = argv[i + 1];
    if (a == "--codex") codex = argv[i + 1];
    // atoi gives 0 for text that is no number, which the check below refuses.
    if (a == "--limit") limit = std::atoi(argv[i + 1]);
  }
  // Paths become absolute before the chdir further down, which would otherwise change what they
  // mean. An empty one stays empty so that the usage check still sees it.
  if (!out.empty()) out = fs::absolute(out).string();
  if (!claude.empty()) claude = fs::absolute(claude).string();
  if (!codex.empty()) codex = fs::absolute(codex).string();
  if (out.empty() || claude.empty() || codex.empty() || limit <= 0) {
    std::fprintf(stderr, "usage: agent_window --out <folder> --claude <program> --codex <program> [--limit <seconds>]\n");
    return 2;
  }
  for (const std::string& program : {claude, codex}) {
    if (::access(program.c_str(), X_OK) != 0) {
      std::printf("skipped: %s is not installed (scripts/bootstrap installs it)\n", program.c_str());
      return 77;  // ctest's SKIP_RETURN_CODE for this test
    }
  }
  // A detached watchdog with its own copy of the limit. _Exit ends the process without running
  // destructors or exit handlers, so it works even when the main thread hangs.
  std::thread([limit] {
    std::this_thread::sleep_for(std::chrono::seconds(limit));
    std::fprintf(stderr, "agent_window: timed out\n");
    std::_Exit(3);
  }).detach();

  fs::path root = fs::absolute(out);
  fs::path home = root / "home";
  fs::path bin = root / "bin";
  std::error_code ec;
  fs::create_directories(home, ec);
  fs::create_directories(bin, ec);
  fs::create_directories(root / "codex", ec);
  fs::create_directories(root / "tmp", ec);
  // The links give both programs their plain names, whatever the given files are called. An old
  // link is removed first, because create_symlink fails when the name is taken.
  for (const auto& [name, program] : {std::pair{"claude", claude}, {"codex", codex}}) {
    fs::remove(bin / name, ec);
    fs::create_symlink(program, bin / name, ec);
  }
  // The sessions' default working folder is the current one: inside HOME,
  // so the agent's tools touch nothing else; the session runs in a folder
  // inside it, chosen in the new-session dialog.
  const std::string folder = (home / "工作 区 one").string();
  fs::create_directories(folder, ec);
  // Errors from creating the folders are not looked at one by one; a missing home is caught here.
  if (::chdir(home.c_str()) != 0) {
    std::fprintf(stderr, "agent_window: cannot enter %s\n", home.c_str());
    return 1;
  }

  veltrix::fakes::FakeHttpServer service;
  veltrix::fakes::FakeAnthropic model;
  veltrix::fakes::FakeOpenAI codexModel;
  // The servers start first because their addresses go into the environment below.
  if (!service.Start() || !model.Start() || !codexModel.Start()) {
    std::fprintf(stderr, "agent_window: the fake servers did not start\n");
    return 1;
  }
  // A test program: its environment is set here, before any thread of the App.
  setenv("HOME", home.c_str(), 1);
  setenv("SERVER_ENDPOINT", service.BaseURL().c_str(), 1);
  // The update check, the catalogues and GitHub: the fake as well.
  veltrix::testsupport::PointOutsideServicesAt(service.BaseURL());
  // The folder with the links comes first, so these programs win over others of the same name,
  // while the rest of the PATH stays usable.
  std::string path = bin.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  // Codex keeps its temporary files out of the system's temporary folder.
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  std::vector<std::string> agentEnv = model.ClaudeEnv(home.string());
  for (const auto& kv : codexModel.CodexEnv((root / "codex").string())) agentEnv.push_back(kv);
  for (const auto& kv : agentEnv) {
    // Splits at the first "=", so a value may contain more of them: "A=b=c" sets A to "b=c". If a
    // name occurs twice, the later entry, Codex's, wins.
    auto eq = kv.find('=');
    setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
  }

  // Has to follow the setenv calls above, and the configuration path is updated before LogDir is
  // asked for.
  veltrix::clientconfig::SetDesktopMode(true);
  veltrix::clientconfig::UpdateGlobalConfigPath();
  veltrix::applog::SetDefaultLogFolder(veltrix::clientconfig::LogDir());
  if (!veltrix::applog::Init("")) veltrix::applog::InitFallbackFile();

  auto app = veltrix::app::NewApp();
  auto shell = veltrix::platform::NewGtkShell(veltrix::platform::EmbeddedPage());
  veltrix::platform::WindowOptions options;
  options.data_dir = (root / "webdata").string();
  // The handler and the callback hold plain pointers, so app and shell must outlive Run; app is
  // released only after it returns.
  auto* s = shell.get();
  auto* a = app.get();
  auto handler = [a](std::string method, std::string args, veltrix::platform::ReplyFn reply) {
    {
      // The lock covers the record alone and is released before the dispatch, so a slow call does
      // not block CallsOf. The strings are copied because Dispatch still needs them.
      std::lock_guard<std::mutex> lock(g_mu);
      g_calls.emplace_back(method, args);
    }
    auto r = a->registry().Dispatch(method, args);
    if (r) {
      reply(true, std::move(*r));
    } else {
      reply(false, r.error().message());
    }
  };
  // The App needs the shell in its context before the scenario makes the page call it. Quit ends
  // the loop, which lets Run return and the cleanup below begin.
  auto r = shell->Run(options, handler, [s, a, out, folder] {
    auto ctx = std::make_shared<veltrix::appctx::ShellContext>();
    ctx->shell = s;
    a->StoreContextForTest(ctx);
    Scenario(*s, out, folder);
    s->Quit();
  });
  // Goes before the servers are stopped, so the sessions end while their models can still answer.
  app.reset();  // stops the agent sessions
  model.Stop();
  codexModel.Stop();
  service.Stop();
  if (!r) {
    std::fprintf(stderr, "agent_window: %s\n", r.error().message().c_str());
    return 1;
  }
  // Failed checks do not end the scenario early, so one run prints all its results and the verdict
  // falls here.
  const bool passed = window_checks::Failures() == 0;
  std::printf("%s\n", passed ? "agent_window: all checks passed" : "agent_window: checks failed");
  return passed ? 0 : 1;
}
