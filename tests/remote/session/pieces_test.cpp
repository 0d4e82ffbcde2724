// Pure pieces of the session runtime: the command line, runtime choice, the
// control lines, the line reader, the process wrapper.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "remote/runtime/adapters.h"
#include "remote/runtime/agent_process.h"
#include "remote/runtime/claude_control.h"
#include "remote/session/session_fixture.h"

namespace veltrix::remote {
namespace {

using Args = std::vector<std::string>;

// The vectors are compared whole, so the order of the arguments is checked as well as their
// presence. With an ID, resume gives --resume and a fresh start gives --session-id. Without one,
// resume falls back to --continue and a fresh start adds neither flag.
TEST(ClaudeCommandLine, Table) {
  const Args base = {"--output-format", "stream-json", "--input-format", "stream-json", "--permission-prompt-tool",
                     "stdio", "--verbose"};
  // Works on a copy of base, so each case starts from the same prefix and lists only its own tail.
  auto with = [&](Args tail) {
    Args a = base;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  struct Case {
    const char* name;
    Args extra;
    const char* sid;
    const char* model;
    const char* mode;
    bool resume;
    Args want;
  };
  // Mode names are translated: "bypass" becomes bypassPermissions plus a second flag, and "deny"
  // becomes dontAsk. An empty or unknown mode ends as "default" and does not fail. An empty model
  // leaves out --model altogether.
  const Case cases[] = {
      {"resume with model", {}, "S", "sonnet", "acceptEdits", true,
       with({"--model", "sonnet", "--permission-mode", "acceptEdits", "--resume", "S"})},
      {"fresh, no model", {}, "S", "", "", false, with({"--permission-mode", "default", "--session-id", "S"})},
      {"unknown mode", {}, "S", "", "Bogus", false, with({"--permission-mode", "default", "--session-id", "S"})},
      {"bypass", {}, "", "", "bypass", false,
       with({"--permission-mode", "bypassPermissions", "--allow-dangerously-skip-permissions"})},
      {"continue", {}, "", "", "plan", true, with({"--permission-mode", "plan", "--continue"})},
      {"extra args first", {"--add-dir", "/x"}, "S", "m", "deny", false,
       with({"--add-dir", "/x", "--model", "m", "--permission-mode", "dontAsk", "--session-id", "S"})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(buildClaudeArgs(tc.extra, tc.sid, tc.model, tc.mode, tc.resume), tc.want);
  }
}

TEST(RuntimeChoice, DetectRuntime) {
  EXPECT_EQ(detectRuntime("/usr/bin/codex"), "codex");
  EXPECT_EQ(detectRuntime("/opt/Codex-CLI"), "codex");
  EXPECT_EQ(detectRuntime("my-codex-wrapper"), "codex");
  EXPECT_EQ(detectRuntime("/usr/local/bin/claude"), "claude");
  EXPECT_EQ(detectRuntime(""), "claude");
  // Only the last path component decides, so a folder named codex does not make this a codex
  // runtime.
  EXPECT_EQ(detectRuntime("/home/me/codex/claude"), "claude");
  EXPECT_EQ(runtimeKindFromString("  CODEX "), "codex");
  // A Service that was never started already has an adapter, the claude one.
  Service never;
  EXPECT_EQ(never.getRuntimeAdapter().Kind(), "claude");
}

TEST(RuntimeChoice, CodexResumeSubcommand) {
  struct Case {
    Args args;
    bool want;
  };
  // The first argument that is neither an option, an option's value nor blank must be "resume". In
  // {"--model", "gpt", "resume"} gpt is skipped as the value of --model. In {"-m", "resume"} the
  // word is itself the value, so the answer is false.
  const Case cases[] = {
      {{"resume", "id"}, true},         {{"--model", "gpt", "resume"}, true}, {{"--model=gpt", "resume"}, true},
      {{" ", "resume"}, true},          {{"-m", "resume"}, false},            {{"exec", "resume"}, false},
      {{}, false},                      {{"-c"}, false},                      {{"--full-auto", "resume"}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    EXPECT_EQ(codexRuntimeArgsUseResumeSubcommand(tc.args), tc.want);
  }
  // Padding around the name is ignored. An argument that carries its value after "=" does not take
  // the next one.
  EXPECT_TRUE(codexRuntimeArgConsumesValue(" --remote-auth-token-env "));
  EXPECT_FALSE(codexRuntimeArgConsumesValue("--model=x"));
}

TEST(ControlLines, Encoding) {
  // Marshal is compared as exact text, so the key order is part of the contract and unset fields
  // must not appear.
  sdkControlRequest interrupt;
  interrupt.Type = "control_request";
  interrupt.RequestID = "interrupt-1";
  interrupt.Request.Subtype = "interrupt";
  EXPECT_EQ(interrupt.Marshal(), R"({"type":"control_request","request_id":"interrupt-1","request":{"subtype":"interrupt"}})");

  sdkControlResponse deny;
  deny.Type = "control_response";
  deny.Response.Subtype = "success";
  deny.Response.RequestID = "r";
  deny.Response.Response = sdkPermissionResult{"deny", "", "no <way>"};
  EXPECT_EQ(deny.Marshal(),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"r","response":{"behavior":"deny","message":"no \u003cway\u003e"}}})");

  EXPECT_EQ(buildClaudeUserMessageLine("a \"b\"\n<c>"),
            R"({"message":{"content":"a \"b\"\n\u003cc\u003e","role":"user"},"type":"user"})");

  auto req = sdkControlRequest::Decode(nlohmann::json::parse(
      R"({"request_id":"u","type":"control_request","request":{"subtype":"can_use_tool","tool_name":"Bash","display_name":"Bash","input":{"z":1,"a":1.5e21}}})"));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->RequestID, "u");
  EXPECT_EQ(req->Request.ToolName, "Bash");
  // Input is kept as JSON text written anew, not as the received bytes: the keys are sorted and
  // 1.5e21 becomes 1.5e+21.
  EXPECT_EQ(req->Request.Input, R"({"a":1.5e+21,"z":1})");
  EXPECT_FALSE(sdkControlRequest::Decode(nlohmann::json::parse(R"({"request_id":5})")));

  auto resp = sdkControlResponse::Decode(nlohmann::json::parse(
      R"({"type":"control_response","response":{"subtype":"success","request_id":"x","response":{"still_queued":[]}}})"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Response.RequestID, "x");
  EXPECT_EQ(resp->Response.Subtype, "success");
}

// A pipe whose write end the test feeds.
struct Pipe {
  // -1 marks an end that is not open, which the destructor leaves alone.
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void CloseWrite() {
    ::close(w);
    // Without the reset the destructor would close the same number again, and by then it could
    // belong to another descriptor.
    w = -1;
  }
};

// With a limit of 50, the 100 x's are reported as skipped with their count, newline not included,
// and reading goes on with the next line. "\r\n" is stripped like "\n", an empty line is still a
// line, and "three" is delivered although no newline follows it.
TEST(LineReader, LinesLimitsAndEnd) {
  Pipe p;
  // The writer closes its end when done. Otherwise the reader would wait for more after "three"
  // and never reach kEnd.
  std::thread writer([&] {
    std::string data = "one\r\ntwo\n\n" + std::string(100, 'x') + "\nthree";
    ASSERT_EQ(::write(p.w, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    p.CloseWrite();
  });
  lineReader reader(p.r, -1, 50);
  std::vector<std::string> got;
  for (;;) {
    auto item = reader.Next();
    if (item.status == lineReader::Status::kLine) {
      got.emplace_back(item.line);
    } else if (item.status == lineReader::Status::kSkipped) {
      got.push_back("<skipped " + std::to_string(item.skippedBytes) + ">");
    } else {
      EXPECT_EQ(item.status, lineReader::Status::kEnd);
      break;
    }
  }
  writer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "<skipped 100>", "three"}));
}

// Nothing is written to the pipe and its write end stays open, so neither data nor end of file can
// finish Next(). The sleep process is there to supply the abort descriptor.
TEST(LineReader, AbortEndsABlockedRead) {
  Pipe p;
  auto proc = agentProcess::Start({{"/bin/sleep", "5"}, "", std::nullopt});
  ASSERT_TRUE(proc);
  lineReader reader(p.r, (*proc)->abortFd(), 1024);
  std::thread aborter([&] {
    // Gives Next() time to block in its read before the abort arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*proc)->AbortReaders();
  });
  EXPECT_EQ(reader.Next().status, lineReader::Status::kAborted);
  aborter.join();
  (*proc)->Terminate(std::chrono::milliseconds(100));
  auto status = (*proc)->WaitExit();
  // sleep does not catch SIGTERM, so it ends by that signal.
  EXPECT_EQ(status.signal, SIGTERM);
}

TEST(AgentProcess, InputAfterCloseFails) {
  // cat exits by itself at end of input, so closing the input is enough for a successful exit.
  auto proc = agentProcess::Start({{"/bin/cat"}, "", std::nullopt});
  ASSERT_TRUE(proc);
  ASSERT_TRUE((*proc)->input()->Write("hello\n"));
  (*proc)->CloseInput();
  auto r = (*proc)->input()->Write("again\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write |1: file already closed");
  auto status = (*proc)->WaitExit();
  EXPECT_TRUE(status.Success());
  // The line cat wrote stays in the pipe after the process has ended, so stdout can still be read
  // after WaitExit.
  lineReader reader((*proc)->stdoutFd(), -1, 1024);
  auto item = reader.Next();
  ASSERT_EQ(item.status, lineReader::Status::kLine);
  EXPECT_EQ(item.line, "hello");
}

TEST(AgentProcess, StartFailureIsReported) {
  // A program that cannot be executed makes Start itself fail, so the caller gets no process to
  // wait for.
  auto proc = agentProcess::Start({{"/nonexistent/agent"}, "", std::nullopt});
  ASSERT_FALSE(proc);
  EXPECT_NE(proc.error().message().find("no such file or directory"), std::string::npos) << proc.error().message();
}

}  // namespace
}  // namespace veltrix::remote
