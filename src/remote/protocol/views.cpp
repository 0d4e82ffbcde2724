/*
 * Turns the records for directory listings, file contents, git queries, commands and skills into
 * JSON and back. Each record has a constant field table, and one macro builds the same four
 * methods on top of it: two that write, one that reads a parsed value, and one that parses text
 * first and then reads it. Lists that must keep "not set" apart from "empty" go through their own
 * codec, while other record lists use the plain one and vanish when empty. The tables are the only
 * shared state and are constant, but an element table has to precede the table that nests it.
 */
#include "remote/protocol/views.h"

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/jsonfields.h"
#include "base/jsonrecord.h"
#include "remote/protocol/protocol_fields.h"

namespace veltrix::protocol {
namespace {

using jsonrecord::Field;
using jsonrecord::Fields;
using jsonrecord::ListOf;
// Defined again here because only two element tables are brought in from recordfields, not its
// omission constants.
constexpr jsonrecord::Omit kOmitEmpty = jsonrecord::Omit::kEmpty;
// Used here by the lists that go through NullableListOf, so that their key is written even when
// the value is null.
constexpr jsonrecord::Omit kAlways = jsonrecord::Omit::kNever;

// A list that is a nil slice (null) until it is set; a set empty list is
// written as [].
template <class Tbl>
struct NullableListCodec {
  using Item = typename Tbl::Record;
  // Not owned. The codec keeps just the address, so the table must outlive it; the namespace-scope
  // tables do, and their fixed addresses also let the codec be part of a constexpr table.
  const Tbl* table;

  // Unset and set-but-empty both count as empty, so under kOmitEmpty the difference between null
  // and [] would never reach the wire. Fields with this codec therefore use kAlways.
  bool Empty(const std::optional<std::vector<Item>>& v) const { return !v || v->empty(); }
  // Three cases: an unset list gives null, a set list without items gives [], and any other gives
  // an array of records.
  void Write(gojson::Writer& w, const std::optional<std::vector<Item>>& v) const {
    // Has to come before the dereference below, which is undefined for an unset optional.
    if (!v) {
      w.Null();
      return;
    }
    jsonrecord::ListCodec<Tbl>{table}.Write(w, *v);
  }
  // The result depends on what the key holds. Suppose *out has two items: an absent key leaves
  // both, null unsets the list, [] makes it a set list with no items, and an array of three
  // replaces the two.
  void Read(jsonfields::Reader& r, std::string_view key, std::optional<std::vector<Item>>* out) const {
    const nlohmann::json* v = r.Member(key);
    // A null pointer means that the key is absent, which is not the same as a JSON null. The
    // caller's value stays as it was.
    if (v == nullptr) return;
    if (v->is_null()) {
      // Keeps the round trip exact: an unset list is written as null and is unset again after
      // reading.
      out->reset();
      return;
    }
    // Items are collected apart from *out, so old entries cannot mix with new ones and *out
    // changes only by the final assignment.
    std::vector<Item> items;
    // Runs before the array test, so a value of the wrong kind is still passed to ListCodec with
    // the reader and is not dropped silently here.
    jsonrecord::ListCodec<Tbl>{table}.Read(r, key, &items);
    // Without this test a value such as "entries":"x" would turn into a set list; with it, *out
    // keeps what it held before.
    if (v->is_array()) *out = std::move(items);
  }
};

// Deduces the table type so that a field can simply name its table. Pass a named table of static
// lifetime: the parameter would also bind to a temporary, whose address would then dangle.
template <class Tbl>
constexpr NullableListCodec<Tbl> NullableListOf(const Tbl& table) {
  return {&table};
}

using recordfields::kDirEntry;
using recordfields::kSlashCommandEntry;

// Only path lacks an omission rule; the other keys appear when they have something to say.
constexpr auto kListDirPayload = Fields<ListDirPayload>(
    "protocol.ListDirPayload",
    Field("path", &ListDirPayload::Path),
    Field("query", &ListDirPayload::Query, kOmitEmpty),
    Field("limit", &ListDirPayload::Limit, kOmitEmpty, jsonrecord::GoInt{}),
    Field("recursive", &ListDirPayload::Recursive, kOmitEmpty),
    Field("request_id", &ListDirPayload::RequestID, kOmitEmpty));

// The entries key is in each reply: null while the list was never set, [] for a directory that was
// listed and had nothing to show. Replacing the codec with ListOf would lose that difference.
constexpr auto kListDirResponsePayload = Fields<ListDirResponsePayload>(
    "protocol.ListDirResponsePayload",
    Field("path", &ListDirResponsePayload::Path),
    Field("request_id", &ListDirResponsePayload::RequestID, kOmitEmpty),
    Field("entries", &ListDirResponsePayload::Entries, kAlways, NullableListOf(kDirEntry)),
    Field("error", &ListDirResponsePayload::Error, kOmitEmpty));

constexpr auto kReadFilePayload = Fields<ReadFilePayload>(
    "protocol.ReadFilePayload",
    Field("path", &ReadFilePayload::Path),
    Field("request_id", &ReadFilePayload::RequestID, kOmitEmpty));

// Repeats path and request_id from kReadFilePayload. Empty content is left out, so a reader has to
// take a missing content key as empty text and look at error to learn of a failure.
constexpr auto kReadFileResponsePayload = Fields<ReadFileResponsePayload>(
    "protocol.ReadFileResponsePayload",
    Field("path", &ReadFileResponsePayload::Path),
    Field("request_id", &ReadFileResponsePayload::RequestID, kOmitEmpty),
    Field("content", &ReadFileResponsePayload::Content, kOmitEmpty),
    Field("language", &ReadFileResponsePayload::Language, kOmitEmpty),
    Field("size_bytes", &ReadFileResponsePayload::SizeBytes, kOmitEmpty),
    Field("is_truncated", &ReadFileResponsePayload::IsTruncated, kOmitEmpty),
    Field("is_binary", &ReadFileResponsePayload::IsBinary, kOmitEmpty),
    Field("error", &ReadFileResponsePayload::Error, kOmitEmpty));

constexpr auto kGitStatusPayload = Fields<GitStatusPayload>(
    "protocol.GitStatusPayload",
    Field("path", &GitStatusPayload::Path),
    Field("request_id", &GitStatusPayload::RequestID, kOmitEmpty));

// Staged and file_path are optional keys, and kGitDiffResponsePayload repeats both, so a reply
// shows which diff it belongs to.
constexpr auto kGitDiffPayload = Fields<GitDiffPayload>(
    "protocol.GitDiffPayload",
    Field("path", &GitDiffPayload::Path),
    Field("file_path", &GitDiffPayload::FilePath, kOmitEmpty),
    Field("staged", &GitDiffPayload::Staged, kOmitEmpty),
    Field("request_id", &GitDiffPayload::RequestID, kOmitEmpty));

constexpr auto kGitLogPayload = Fields<GitLogPayload>(
    "protocol.GitLogPayload",
    Field("path", &GitLogPayload::Path),
    Field("limit", &GitLogPayload::Limit, kOmitEmpty, jsonrecord::GoInt{}),
    Field("request_id", &GitLogPayload::RequestID, kOmitEmpty));

// Unlike in the reply, commit has no omission rule here.
constexpr auto kGitCommitDetailPayload = Fields<GitCommitDetailPayload>(
    "protocol.GitCommitDetailPayload",
    Field("path", &GitCommitDetailPayload::Path),
    Field("commit", &GitCommitDetailPayload::Commit),
    Field("request_id", &GitCommitDetailPayload::RequestID, kOmitEmpty));

// Element table for the files of kGitStatusResponsePayload. The macro below also gives the record
// its own methods, so it can be read and written alone.
constexpr auto kGitChangedFile = Fields<GitChangedFile>(
    "protocol.GitChangedFile",
    Field("path", &GitChangedFile::Path),
    Field("absolute_path", &GitChangedFile::AbsolutePath, kOmitEmpty),
    Field("previous_path", &GitChangedFile::PreviousPath, kOmitEmpty),
    Field("staged_status", &GitChangedFile::StagedStatus, kOmitEmpty),
    Field("unstaged_status", &GitChangedFile::UnstagedStatus, kOmitEmpty),
    Field("is_untracked", &GitChangedFile::IsUntracked, kOmitEmpty),
    Field("is_conflicted", &GitChangedFile::IsConflicted, kOmitEmpty));

// Files uses the plain ListOf under kOmitEmpty: with no changed files the key is missing, where
// the directory listing would write null or []. Readers must treat a missing key as no files.
constexpr auto kGitStatusResponsePayload = Fields<GitStatusResponsePayload>(
    "protocol.GitStatusResponsePayload",
    Field("path", &GitStatusResponsePayload::Path),
    Field("request_id", &GitStatusResponsePayload::RequestID, kOmitEmpty),
    Field("repo_root", &GitStatusResponsePayload::RepoRoot, kOmitEmpty),
    Field("repo_name", &GitStatusResponsePayload::RepoName, kOmitEmpty),
    Field("branch", &GitStatusResponsePayload::Branch, kOmitEmpty),
    Field("head_oid", &GitStatusResponsePayload::HeadOID, kOmitEmpty),
    Field("upstream", &GitStatusResponsePayload::Upstream, kOmitEmpty),
    Field("ahead_count", &GitStatusResponsePayload::AheadCount, kOmitEmpty, jsonrecord::GoInt{}),
    Field("behind_count", &GitStatusResponsePayload::BehindCount, kOmitEmpty, jsonrecord::GoInt{}),
    Field("is_detached", &GitStatusResponsePayload::IsDetached, kOmitEmpty),
    Field("has_staged_changes", &GitStatusResponsePayload::HasStagedChanges, kOmitEmpty),
    Field("has_unstaged_changes", &GitStatusResponsePayload::HasUnstagedChanges, kOmitEmpty),
    Field("files", &GitStatusResponsePayload::Files, kOmitEmpty, ListOf(kGitChangedFile)),
    Field("error", &GitStatusResponsePayload::Error, kOmitEmpty));

// An empty diff is omitted, so "no differences" and "no diff given" look alike on the wire; error
// is the key that marks a failure.
constexpr auto kGitDiffResponsePayload = Fields<GitDiffResponsePayload>(
    "protocol.GitDiffResponsePayload",
    Field("path", &GitDiffResponsePayload::Path),
    Field("file_path", &GitDiffResponsePayload::FilePath, kOmitEmpty),
    Field("request_id", &GitDiffResponsePayload::RequestID, kOmitEmpty),
    Field("repo_root", &GitDiffResponsePayload::RepoRoot, kOmitEmpty),
    Field("staged", &GitDiffResponsePayload::Staged, kOmitEmpty),
    Field("diff", &GitDiffResponsePayload::Diff, kOmitEmpty),
    Field("is_truncated", &GitDiffResponsePayload::IsTruncated, kOmitEmpty),
    Field("error", &GitDiffResponsePayload::Error, kOmitEmpty));

// Only oid has no omission rule. Entries without parent_oids, as for a commit with no parents,
// simply lack the key.
constexpr auto kGitCommitLogEntry = Fields<GitCommitLogEntry>(
    "protocol.GitCommitLogEntry",
    Field("oid", &GitCommitLogEntry::OID),
    Field("short_oid", &GitCommitLogEntry::ShortOID, kOmitEmpty),
    Field("subject", &GitCommitLogEntry::Subject, kOmitEmpty),
    Field("author_name", &GitCommitLogEntry::AuthorName, kOmitEmpty),
    Field("author_email", &GitCommitLogEntry::AuthorEmail, kOmitEmpty),
    Field("authored_at", &GitCommitLogEntry::AuthoredAt, kOmitEmpty),
    Field("parent_oids", &GitCommitLogEntry::ParentOIDs, kOmitEmpty));

// Commits follows the same rule as files in the status reply: an empty list writes no key.
constexpr auto kGitLogResponsePayload = Fields<GitLogResponsePayload>(
    "protocol.GitLogResponsePayload",
    Field("path", &GitLogResponsePayload::Path),
    Field("request_id", &GitLogResponsePayload::RequestID, kOmitEmpty),
    Field("repo_root", &GitLogResponsePayload::RepoRoot, kOmitEmpty),
    Field("repo_name", &GitLogResponsePayload::RepoName, kOmitEmpty),
    Field("branch", &GitLogResponsePayload::Branch, kOmitEmpty),
    Field("commits", &GitLogResponsePayload::Commits, kOmitEmpty, ListOf(kGitCommitLogEntry)),
    Field("error", &GitLogResponsePayload::Error, kOmitEmpty));

// Separate from kGitChangedFile because the files of a commit carry line counts, not staged and
// unstaged states.
constexpr auto kGitCommitFileStat = Fields<GitCommitFileStat>(
    "protocol.GitCommitFileStat",
    Field("path", &GitCommitFileStat::Path),
    Field("additions", &GitCommitFileStat::Additions, kOmitEmpty, jsonrecord::GoInt{}),
    Field("deletions", &GitCommitFileStat::Deletions, kOmitEmpty, jsonrecord::GoInt{}),
    Field("is_binary", &GitCommitFileStat::IsBinary, kOmitEmpty));

// Repeats the commit keys of kGitCommitLogEntry and adds body, files and diff. Apart from path,
// each key is omitted when empty, so a failed lookup can shrink to path, request_id and error.
constexpr auto kGitCommitDetailResponsePayload = Fields<GitCommitDetailResponsePayload>(
    "protocol.GitCommitDetailResponsePayload",
    Field("path", &GitCommitDetailResponsePayload::Path),
    Field("request_id", &GitCommitDetailResponsePayload::RequestID, kOmitEmpty),
    Field("repo_root", &GitCommitDetailResponsePayload::RepoRoot, kOmitEmpty),
    Field("repo_name", &GitCommitDetailResponsePayload::RepoName, kOmitEmpty),
    Field("commit", &GitCommitDetailResponsePayload::Commit, kOmitEmpty),
    Field("short_oid", &GitCommitDetailResponsePayload::ShortOID, kOmitEmpty),
    Field("subject", &GitCommitDetailResponsePayload::Subject, kOmitEmpty),
    Field("body", &GitCommitDetailResponsePayload::Body, kOmitEmpty),
    Field("author_name", &GitCommitDetailResponsePayload::AuthorName, kOmitEmpty),
    Field("author_email", &GitCommitDetailResponsePayload::AuthorEmail, kOmitEmpty),
    Field("authored_at", &GitCommitDetailResponsePayload::AuthoredAt, kOmitEmpty),
    Field("parent_oids", &GitCommitDetailResponsePayload::ParentOIDs, kOmitEmpty),
    Field("files", &GitCommitDetailResponsePayload::Files, kOmitEmpty, ListOf(kGitCommitFileStat)),
    Field("diff", &GitCommitDetailResponsePayload::Diff, kOmitEmpty),
    Field("is_truncated", &GitCommitDetailResponsePayload::IsTruncated, kOmitEmpty),
    Field("error", &GitCommitDetailResponsePayload::Error, kOmitEmpty));

constexpr auto kListCommandsPayload = Fields<ListCommandsPayload>(
    "protocol.ListCommandsPayload",
    Field("query", &ListCommandsPayload::Query, kOmitEmpty),
    Field("request_id", &ListCommandsPayload::RequestID, kOmitEmpty));

constexpr auto kListSkillsPayload = Fields<ListSkillsPayload>(
    "protocol.ListSkillsPayload",
    Field("query", &ListSkillsPayload::Query, kOmitEmpty),
    Field("request_id", &ListSkillsPayload::RequestID, kOmitEmpty));

// Commands is null until set and [] when a query matched nothing, as with entries in the directory
// listing.
constexpr auto kListCommandsResponsePayload = Fields<ListCommandsResponsePayload>(
    "protocol.ListCommandsResponsePayload",
    Field("query", &ListCommandsResponsePayload::Query, kOmitEmpty),
    Field("request_id", &ListCommandsResponsePayload::RequestID, kOmitEmpty),
    Field("commands", &ListCommandsResponsePayload::Commands, kAlways, NullableListOf(kSlashCommandEntry)),
    Field("error", &ListCommandsResponsePayload::Error, kOmitEmpty));

// Close to the slash command entry, but with path in place of argument_hint, hence a table of its
// own.
constexpr auto kSkillEntry = Fields<SkillEntry>(
    "protocol.SkillEntry",
    Field("name", &SkillEntry::Name),
    Field("summary", &SkillEntry::Summary, kOmitEmpty),
    Field("source", &SkillEntry::Source, kOmitEmpty),
    Field("path", &SkillEntry::Path, kOmitEmpty));

// Same shape as the commands reply, with the same null and [] rule for skills.
constexpr auto kListSkillsResponsePayload = Fields<ListSkillsResponsePayload>(
    "protocol.ListSkillsResponsePayload",
    Field("query", &ListSkillsResponsePayload::Query, kOmitEmpty),
    Field("request_id", &ListSkillsResponsePayload::RequestID, kOmitEmpty),
    Field("skills", &ListSkillsResponsePayload::Skills, kAlways, NullableListOf(kSkillEntry)),
    Field("error", &ListSkillsResponsePayload::Error, kOmitEmpty));

// T occurs only in the return type, so callers must name it, while Tbl is deduced. A parse error
// and a read error both come back as the Error of the result, so the caller cannot tell the stages
// apart by type.
template <class T, class Tbl>
Result<T> fromJSONText(const Tbl& table, std::string_view text) {
  auto v = gojson::Parse(text);
  if (!v) return tl::unexpected<Error>(v.error());
  // Starts from a value-initialized record, so keys that are missing from the text leave the
  // defaults in place.
  T out{};
  auto r = jsonrecord::Read(table, *v, &out);
  // On failure the local record is dropped, so a half-filled one never reaches the caller.
  if (!r) return tl::unexpected<Error>(r.error());
  return out;
}

}  // namespace

// The table must describe T, and the class must declare these four members. FromJSON starts from a
// fresh record, but Decode fills the caller's *out as it stands: an absent nullable list, for one,
// keeps its old items, so pass a fresh record unless merging is wanted.
#define VELTRIX_VIEW_RECORD(T, table)                                                                  \
  void T::WriteJSON(gojson::Writer& w) const { jsonrecord::Write(w, table, *this); }                  \
  std::string T::ToJSON() const { return jsonrecord::ToJSON(table, *this); }                          \
  Result<T> T::FromJSON(std::string_view json) { return fromJSONText<T>(table, json); }               \
  Result<void> T::Decode(const nlohmann::json& v, T* out) { return jsonrecord::Read(table, v, out); }

// These lines stand outside the unnamed namespace because members can only be defined in a
// namespace that encloses their class. A new record needs a table above and a line here. DirEntry
// and SlashCommandEntry have no line, since here they serve only as list elements.
VELTRIX_VIEW_RECORD(ListDirPayload, kListDirPayload)
VELTRIX_VIEW_RECORD(ListDirResponsePayload, kListDirResponsePayload)
VELTRIX_VIEW_RECORD(ReadFilePayload, kReadFilePayload)
VELTRIX_VIEW_RECORD(ReadFileResponsePayload, kReadFileResponsePayload)
VELTRIX_VIEW_RECORD(GitStatusPayload, kGitStatusPayload)
VELTRIX_VIEW_RECORD(GitDiffPayload, kGitDiffPayload)
VELTRIX_VIEW_RECORD(GitLogPayload, kGitLogPayload)
VELTRIX_VIEW_RECORD(GitCommitDetailPayload, kGitCommitDetailPayload)
VELTRIX_VIEW_RECORD(GitChangedFile, kGitChangedFile)
VELTRIX_VIEW_RECORD(GitStatusResponsePayload, kGitStatusResponsePayload)
VELTRIX_VIEW_RECORD(GitDiffResponsePayload, kGitDiffResponsePayload)
VELTRIX_VIEW_RECORD(GitCommitLogEntry, kGitCommitLogEntry)
VELTRIX_VIEW_RECORD(GitLogResponsePayload, kGitLogResponsePayload)
VELTRIX_VIEW_RECORD(GitCommitFileStat, kGitCommitFileStat)
VELTRIX_VIEW_RECORD(GitCommitDetailResponsePayload, kGitCommitDetailResponsePayload)
VELTRIX_VIEW_RECORD(ListCommandsPayload, kListCommandsPayload)
VELTRIX_VIEW_RECORD(ListSkillsPayload, kListSkillsPayload)
VELTRIX_VIEW_RECORD(ListCommandsResponsePayload, kListCommandsResponsePayload)
VELTRIX_VIEW_RECORD(SkillEntry, kSkillEntry)
VELTRIX_VIEW_RECORD(ListSkillsResponsePayload, kListSkillsResponsePayload)

#undef VELTRIX_VIEW_RECORD

}  // namespace veltrix::protocol
