/*
 * Finds the command file behind a typed slash command, builds the prompt from it and later maps
 * that prompt back to the typed line. The lookup walks the command folders in order and yields a
 * name and a prompt text; rendering then fills in the arguments. The alias functions keep no state
 * themselves: the caller passes the table in, and both trim the prompt the same way so that the
 * keys meet.
 */
#include "remote/runtime/custom_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/fs.h"
#include "base/strings.h"
#include "remote/runtime/dir_entries.h"
#include "base/syserr.h"
#include "remote/runtime/slash_catalog.h"

namespace veltrix::remote {
namespace {

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

}  // namespace

Result<std::optional<customSlashCommandSpec>> resolveCustomSlashCommand(std::string_view kind,
                                                                        std::string_view workingDir,
                                                                        std::string_view commandName) {
  auto sources = TRY(runtimeSlashCommandSources(kind, workingDir));
  for (const auto& src : sources) {
    auto found = findCustomSlashCommandInDir(src.path, src.source, commandName);
    if (!found) {
      // A missing folder shows up as kNotFound from the stat call, and the next source gets its
      // turn.
      if (found.error().kind() == ErrorKind::kNotFound) continue;
      return Fail(found.error());
    }
    if (*found) return found;
  }
  return std::optional<customSlashCommandSpec>();
}

Result<std::optional<customSlashCommandSpec>> findCustomSlashCommandInDir(std::string_view folder,
                                                                          std::string_view source,
                                                                          std::string_view commandName) {
  std::optional<customSlashCommandSpec> none;
  if (folder.empty()) return none;
  std::string root(folder);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return Fail(syserr::PathError("stat", root, errno));
  if (!S_ISDIR(st.st_mode)) return none;

  const std::string wanted = lowerText(strings::TrimSpace(commandName));
  std::optional<customSlashCommandSpec> result;
  std::optional<Error> failure;
  // The callback answers true to end the walk and false to go on, so the first file with a
  // matching name wins.
  TRYV(walkSlashCommandFiles(root, [&](const std::string& path) {
    auto entry = parseSlashCommandFile(root, path, source);
    if (!entry || lowerText(strings::TrimSpace(entry->Name)) != wanted) return false;
    auto text = fs::ReadFile(path);
    if (!text) {
      // The callback can only return a bool, so a read error of the matching file leaves through
      // this captured variable and is returned after the walk.
      failure = text.error();
      return true;
    }
    result = customSlashCommandSpec{entry->Name, trimmed(stripMarkdownFrontmatter(*text))};
    return true;
  }));
  if (failure) return Fail(*failure);
  return result;
}

std::string renderCustomSlashCommandPrompt(std::string_view prompt, const std::vector<std::string>& arguments) {
  std::string text = trimmed(prompt);
  const std::string args = trimmed(strings::Join(arguments, " "));
  if (text.empty()) return "";
  // "Review $ARGUMENTS" with "a.cpp" gives "Review a.cpp" and sets this flag; a bare "Review"
  // leaves it unset and gets the argument under the "User input:" heading.
  bool replaced = false;
  for (std::string_view placeholder : kCustomSlashPlaceholders) {
    if (!strings::Contains(text, placeholder)) continue;
    text = strings::ReplaceAll(text, placeholder, args);
    replaced = true;
  }
  if (!args.empty() && !replaced) text += "\n\nUser input:\n" + args;
  // Trims again because an empty argument text leaves a blank behind: "Review $ARGUMENTS" becomes
  // "Review ".
  return trimmed(text);
}

void recordInputAlias(inputAliasTable& table, std::string_view prompt, std::string_view typedInput) {
  std::string key = trimmed(prompt);
  std::string value = trimmed(typedInput);
  if (key.empty() || value.empty()) return;
  // Recording the same prompt again replaces the earlier typed line, so only the latest one is
  // shown.
  table[std::move(key)] = std::move(value);
}

std::string takeInputAlias(inputAliasTable& table, std::string_view text) {
  std::string key = trimmed(text);
  if (key.empty()) return std::string(text);
  auto it = table.find(key);
  if (it == table.end()) return key;
  // The text is moved out before erase destroys the entry. A second message with the same text
  // then shows as itself unless it was recorded again.
  std::string typed = std::move(it->second);
  table.erase(it);
  return typed;
}

}  // namespace veltrix::remote
