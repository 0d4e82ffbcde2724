// Custom slash commands: a command file whose text, with the typed
// arguments filled in, is sent to the agent as the user's prompt in place of
// the typed line.
//
// A command is looked up in the runtime's command folders in their order
// (for Codex the global folder before the project folder), by the same name
// completion shows, ignoring letter case. The input alias table remembers
// which prompt stood for which typed line, so that the history shows what
// the user typed; its owner guards it with the session lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrix::remote {

// The placeholders an argument text replaces, in the order they are tried.
inline constexpr std::string_view kCustomSlashPlaceholders[] = {"$ARGUMENTS", "{{args}}", "{{arguments}}",
                                                                "{{input}}"};

struct customSlashCommandSpec {
  std::string Name;    // as the file gives it (front matter "name", else from its path)
  std::string Prompt;  // the file's text without front matter, trimmed

  bool operator==(const customSlashCommandSpec&) const = default;
};

// The first command of that name in the runtime's command folders; none
// when no folder holds it. A folder that does not exist is passed over; any
// other failure is returned.
Result<std::optional<customSlashCommandSpec>> resolveCustomSlashCommand(std::string_view kind,
                                                                        std::string_view workingDir,
                                                                        std::string_view commandName);

// One folder tree: none for an empty path or a path that is no folder, the
// file system's error when it cannot be examined or read. Command files
// that cannot be read while searching are passed over.
Result<std::optional<customSlashCommandSpec>> findCustomSlashCommandInDir(std::string_view folder,
                                                                          std::string_view source,
                                                                          std::string_view commandName);

// The prompt to send: every placeholder replaced by the arguments joined
// with blanks, or, when there is none, the arguments appended after
// "\n\nUser input:\n"; trimmed. Empty when the prompt is empty.
std::string renderCustomSlashCommandPrompt(std::string_view prompt, const std::vector<std::string>& arguments);

// Expanded prompt (trimmed) -> typed line (trimmed).
using inputAliasTable = std::map<std::string, std::string>;

// Records the typed line for the prompt; nothing when either is blank.
void recordInputAlias(inputAliasTable& table, std::string_view prompt, std::string_view typedInput);

// The text to show for a reported user message: the typed line recorded
// for it (the entry is used up), else the text trimmed; a blank text comes
// back unchanged.
std::string takeInputAlias(inputAliasTable& table, std::string_view text);

}  // namespace veltrix::remote
