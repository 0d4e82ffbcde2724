// The process environment, read through one table.
//
// setenv() is not thread-safe once other threads exist, so the program never
// calls it after start-up. Changes go into an override table guarded by a
// mutex; Get() reads the table first and the real environment second, and
// child processes receive Environ(), the merged view.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrix::env {

// The value of `name`, or nullopt when unset (an override may unset it).
std::optional<std::string> Lookup(std::string_view name);
// The value of `name`, or "" when unset.
std::string Get(std::string_view name);
// Overrides `name` for this process and every child started afterwards.
void Set(std::string_view name, std::string_view value);
// Marks `name` as unset for this process and its children.
void Unset(std::string_view name);
// The merged environment as "NAME=value" entries (for child processes).
std::vector<std::string> Environ();
// Drops every override (tests).
void ResetOverridesForTest();
// Tests: when off, HomeDir() ignores the password entry and uses $HOME only.
void SetPasswordLookupForTest(bool enabled);

// The user's home folder: $HOME when set and not empty, else the password
// entry of the real user id. nullopt when neither yields a folder.
std::optional<std::string> HomeDir();

}  // namespace veltrix::env
