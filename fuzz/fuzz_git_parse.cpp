// The readers of git's output behind the relay's git views: branch lines,
// porcelain records, log and commit records, numstat lines, the untracked
// diff rewrite and the UTF-8 cut. The input's first byte picks the cut's
// limit; the rest is git's output. A cut text is a prefix of the input
// within the limit, valid UTF-8 when the input was, and whole when short.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "remote/relay/git_parse.h"

using namespace veltrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t limit = data[0];
  const std::string_view text = fuzz::AsText(data + 1, size - 1);

  auto [cut, truncated] = remote::truncateUTF8String(text, limit);
  FUZZ_CHECK(text.substr(0, cut.size()) == cut);
  if (text.size() <= limit) {
    FUZZ_CHECK(cut == text);
    FUZZ_CHECK(!truncated);
  } else {
    FUZZ_CHECK(cut.size() <= limit);
    FUZZ_CHECK(truncated);
    if (fuzz::ValidUTF8(text)) FUZZ_CHECK(fuzz::ValidUTF8(cut));
  }

  (void)remote::parseGitBranchInfo(text);
  (void)remote::parseGitBranchCount(text, "+");
  auto changed = remote::parseGitChangedFiles("/home/dev/repo", text);
  // A change counted staged or unstaged comes from some record.
  if (changed.staged || changed.unstaged) FUZZ_CHECK(!changed.files.empty());
  (void)remote::parseGitLogEntries(text);
  (void)remote::parseGitCommitDetailMeta(text);
  (void)remote::parseGitCommitFileStats(text);
  (void)remote::parseGitDiffCount(text);
  std::string diff = remote::relativizeUntrackedDiff(text, "/home/dev/repo/notes.txt", "notes.txt");
  if (text.find("/home/dev/repo/notes.txt") == std::string_view::npos &&
      text.find("home/dev/repo/notes.txt") == std::string_view::npos) {
    FUZZ_CHECK(diff == text);  // nothing to rewrite
  }
  return 0;
}
