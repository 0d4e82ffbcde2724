// The relay's file views (folder listings, tree searches, file previews)
// and its catalogues of slash commands and Codex skills. Every view is
// read-only and confined to the user's home folder; the private paths of
// private_paths.h (credentials, this program's secrets and logs) are never
// previewed, listed or searched, and never appear in a listing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "foundation/clientmanager/skills.h"
#include "remote/protocol/views.h"
#include "remote/runtime/dir_entries.h"
#include "remote/relay/private_paths.h"

namespace veltrix::remote {

// A preview keeps at most this many bytes and reads one more to learn
// whether more follows.
inline constexpr size_t kFilePreviewLimit = 262144;

// The preview of one file inside the home (request id left empty).
Result<protocol::ReadFileResponsePayload> readFilePreview(std::string_view path);

// searchDirEntries for the relay's "list-dir": a private folder is refused
// ("access denied: path holds private credentials (<folder>)") and private
// entries (links to private paths included) are left out before the limit.
Result<DirEntriesResult> listDirWithoutPrivatePaths(std::string_view path, std::string_view query, int limit,
                                                    bool recursive);

// No bytes: text. Bytes that are not valid UTF-8, or that hold a zero byte:
// binary.
bool looksLikeBinaryContent(std::string_view bytes);

// The language of a path's extension (the text from its last "." when no
// "/" follows, lower-cased), or "".
std::string detectPreviewLanguage(std::string_view path);

// "system" for a path through a ".system" folder, "shared" below the shared
// skills folder, "user" below the Codex home's "skills" folder, else
// "shared".
std::string codexSkillSource(std::string_view skillPath);

// The skills with a non-blank trimmed name whose lower-cased trimmed name or
// description contains the lower-cased trimmed query, ordered user, shared,
// system, others, then by lower-cased name.
std::vector<protocol::SkillEntry> filterCodexSkills(const std::vector<clientmanager::Skill>& skills,
                                                    std::string_view query);

}  // namespace veltrix::remote
