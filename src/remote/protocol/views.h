// The relay's read-only views of the host: folder listings and file
// previews, the git state of a repository, and the catalogues of slash
// commands and skills. Each request is answered by one record of the
// matching "-response" type carrying the request's "request_id"; an error
// answer holds the request id and "error" only ("path" empty, lists null).
//
// Records follow the rules of protocol.h (snake-case keys in declaration
// order, Go's omitempty, Go's decoding).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "remote/protocol/protocol.h"

namespace veltrix::protocol {

inline constexpr std::string_view kTypeListDir = "list-dir";
inline constexpr std::string_view kTypeListDirResponse = "list-dir-response";
inline constexpr std::string_view kTypeReadFile = "read-file";
inline constexpr std::string_view kTypeReadFileResponse = "read-file-response";
inline constexpr std::string_view kTypeGitStatus = "git-status";
inline constexpr std::string_view kTypeGitStatusResponse = "git-status-response";
inline constexpr std::string_view kTypeGitDiff = "git-diff";
inline constexpr std::string_view kTypeGitDiffResponse = "git-diff-response";
inline constexpr std::string_view kTypeGitLog = "git-log";
inline constexpr std::string_view kTypeGitLogResponse = "git-log-response";
inline constexpr std::string_view kTypeGitCommitDetail = "git-commit-detail";
inline constexpr std::string_view kTypeGitCommitDetailResponse = "git-commit-detail-response";
inline constexpr std::string_view kTypeListCommands = "list-commands";
inline constexpr std::string_view kTypeListCommandsResponse = "list-commands-response";
inline constexpr std::string_view kTypeListSkills = "list-skills";
inline constexpr std::string_view kTypeListSkillsResponse = "list-skills-response";

#define VELTRIX_VIEW_RECORD_METHODS(T)                 \
  bool operator==(const T&) const = default;           \
  void WriteJSON(gojson::Writer& w) const;             \
  std::string ToJSON() const;                          \
  static Result<T> FromJSON(std::string_view json);    \
  static Result<void> Decode(const nlohmann::json& v, T* out)

// ---- Files ----

// "list-dir".
struct ListDirPayload {
  std::string Path;       // "path"
  std::string Query;      // "query", omitted when empty
  int64_t Limit = 0;      // "limit", omitted when empty
  bool Recursive = false; // "recursive", omitted when empty
  std::string RequestID;  // "request_id", omitted when empty

  VELTRIX_VIEW_RECORD_METHODS(ListDirPayload);
};

// "list-dir-response".
struct ListDirResponsePayload {
  std::string Path;                              // "path"
  std::string RequestID;                         // "request_id", omitted when empty
  std::optional<std::vector<DirEntry>> Entries;  // "entries": null when unset
  std::string Error;                             // "error", omitted when empty

  VELTRIX_VIEW_RECORD_METHODS(ListDirResponsePayload);
};

// "read-file".
struct ReadFilePayload {
  std::string Path;       // "path"
  std::string RequestID;  // "request_id", omitted when empty

  VELTRIX_VIEW_RECORD_METHODS(ReadFilePayload);
};

// "read-file-response"; every key but "path" omitted when empty.
struct ReadFileResponsePayload {
  std::string Path;         // "path"
  std::string RequestID;    // "request_id"
  std::string Content;      // "content"
  std::string Language;     // "language"
  int64_t SizeBytes = 0;    // "size_bytes"
  bool IsTruncated = false; // "is_truncated"
  bool IsBinary = false;    // "is_binary"
  std::string Error;        // "error"

  VELTRIX_VIEW_RECORD_METHODS(ReadFileResponsePayload);
};

// ---- Git ----
// In every response record "path" is always written and every other key is
// omitted when empty.

// "git-status".
struct GitStatusPayload {
  std::string Path;       // "path"
  std::string RequestID;  // "request_id"

  VELTRIX_VIEW_RECORD_METHODS(GitStatusPayload);
};

// "git-diff".
struct GitDiffPayload {
  std::string Path;       // "path"
  std::string FilePath;   // "file_path"
  bool Staged = false;    // "staged"
  std::string RequestID;  // "request_id"

  VELTRIX_VIEW_RECORD_METHODS(GitDiffPayload);
};

// "git-log".
struct GitLogPayload {
  std::string Path;       // "path"
  int64_t Limit = 0;      // "limit"
  std::string RequestID;  // "request_id"

  VELTRIX_VIEW_RECORD_METHODS(GitLogPayload);
};

// "git-commit-detail".
struct GitCommitDetailPayload {
  std::string Path;       // "path"
  std::string Commit;     // "commit" (always written)
  std::string RequestID;  // "request_id"

  VELTRIX_VIEW_RECORD_METHODS(GitCommitDetailPayload);
};

// One changed or untracked file of a status.
struct GitChangedFile {
  std::string Path;            // "path" (always written)
  std::string AbsolutePath;    // "absolute_path"
  std::string PreviousPath;    // "previous_path"
  std::string StagedStatus;    // "staged_status"
  std::string UnstagedStatus;  // "unstaged_status"
  bool IsUntracked = false;    // "is_untracked"
  bool IsConflicted = false;   // "is_conflicted"

  VELTRIX_VIEW_RECORD_METHODS(GitChangedFile);
};

// "git-status-response".
struct GitStatusResponsePayload {
  std::string Path;                   // "path"
  std::string RequestID;              // "request_id"
  std::string RepoRoot;               // "repo_root"
  std::string RepoName;               // "repo_name"
  std::string Branch;                 // "branch"
  std::string HeadOID;                // "head_oid"
  std::string Upstream;               // "upstream"
  int64_t AheadCount = 0;             // "ahead_count"
  int64_t BehindCount = 0;            // "behind_count"
  bool IsDetached = false;            // "is_detached"
  bool HasStagedChanges = false;      // "has_staged_changes"
  bool HasUnstagedChanges = false;    // "has_unstaged_changes"
  std::vector<GitChangedFile> Files;  // "files"
  std::string Error;                  // "error"

  VELTRIX_VIEW_RECORD_METHODS(GitStatusResponsePayload);
};

// "git-diff-response".
struct GitDiffResponsePayload {
  std::string Path;          // "path"
  std::string FilePath;      // "file_path"
  std::string RequestID;     // "request_id"
  std::string RepoRoot;      // "repo_root"
  bool Staged = false;       // "staged"
  std::string Diff;          // "diff"
  bool IsTruncated = false;  // "is_truncated"
  std::string Error;         // "error"

  VELTRIX_VIEW_RECORD_METHODS(GitDiffResponsePayload);
};

// One commit of a log.
struct GitCommitLogEntry {
  std::string OID;                      // "oid" (always written)
  std::string ShortOID;                 // "short_oid"
  std::string Subject;                  // "subject"
  std::string AuthorName;               // "author_name"
  std::string AuthorEmail;              // "author_email"
  std::string AuthoredAt;               // "authored_at"
  std::vector<std::string> ParentOIDs;  // "parent_oids"

  VELTRIX_VIEW_RECORD_METHODS(GitCommitLogEntry);
};

// "git-log-response".
struct GitLogResponsePayload {
  std::string Path;                        // "path"
  std::string RequestID;                   // "request_id"
  std::string RepoRoot;                    // "repo_root"
  std::string RepoName;                    // "repo_name"
  std::string Branch;                      // "branch"
  std::vector<GitCommitLogEntry> Commits;  // "commits"
  std::string Error;                       // "error"

  VELTRIX_VIEW_RECORD_METHODS(GitLogResponsePayload);
};

// The line counts of one file of a commit.
struct GitCommitFileStat {
  std::string Path;       // "path" (always written)
  int64_t Additions = 0;  // "additions"
  int64_t Deletions = 0;  // "deletions"
  bool IsBinary = false;  // "is_binary"

  VELTRIX_VIEW_RECORD_METHODS(GitCommitFileStat);
};

// "git-commit-detail-response".
struct GitCommitDetailResponsePayload {
  std::string Path;                      // "path"
  std::string RequestID;                 // "request_id"
  std::string RepoRoot;                  // "repo_root"
  std::string RepoName;                  // "repo_name"
  std::string Commit;                    // "commit"
  std::string ShortOID;                  // "short_oid"
  std::string Subject;                   // "subject"
  std::string Body;                      // "body"
  std::string AuthorName;                // "author_name"
  std::string AuthorEmail;               // "author_email"
  std::string AuthoredAt;                // "authored_at"
  std::vector<std::string> ParentOIDs;   // "parent_oids"
  std::vector<GitCommitFileStat> Files;  // "files"
  std::string Diff;                      // "diff"
  bool IsTruncated = false;              // "is_truncated"
  std::string Error;                     // "error"

  VELTRIX_VIEW_RECORD_METHODS(GitCommitDetailResponsePayload);
};

// ---- Catalogues ----

// "list-commands".
struct ListCommandsPayload {
  std::string Query;      // "query", omitted when empty
  std::string RequestID;  // "request_id", omitted when empty

  VELTRIX_VIEW_RECORD_METHODS(ListCommandsPayload);
};

// "list-skills".
struct ListSkillsPayload {
  std::string Query;      // "query", omitted when empty
  std::string RequestID;  // "request_id", omitted when empty

  VELTRIX_VIEW_RECORD_METHODS(ListSkillsPayload);
};

// "list-commands-response".
struct ListCommandsResponsePayload {
  std::string Query;                                       // "query", omitted when empty
  std::string RequestID;                                   // "request_id", omitted when empty
  std::optional<std::vector<SlashCommandEntry>> Commands;  // "commands": null when unset
  std::string Error;                                       // "error", omitted when empty

  VELTRIX_VIEW_RECORD_METHODS(ListCommandsResponsePayload);
};

// One installed skill.
struct SkillEntry {
  std::string Name;     // "name"
  std::string Summary;  // "summary", omitted when empty
  std::string Source;   // "source", omitted when empty: "user", "shared" or "system"
  std::string Path;     // "path", omitted when empty

  VELTRIX_VIEW_RECORD_METHODS(SkillEntry);
};

// "list-skills-response".
struct ListSkillsResponsePayload {
  std::string Query;                                // "query", omitted when empty
  std::string RequestID;                            // "request_id", omitted when empty
  std::optional<std::vector<SkillEntry>> Skills;    // "skills": null when unset
  std::string Error;                                // "error", omitted when empty

  VELTRIX_VIEW_RECORD_METHODS(ListSkillsResponsePayload);
};

#undef VELTRIX_VIEW_RECORD_METHODS

}  // namespace veltrix::protocol
