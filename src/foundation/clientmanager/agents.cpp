#include "foundation/clientmanager/agents.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "base/fs.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "foundation/clientmanager/skills.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::clientmanager {
namespace {

// Bytes, not UTF-8: "." must also match bytes of invalid UTF-8 in a body
// (the pattern's literals are all ASCII, so nothing else changes).
const RE2& frontMatterPattern() {
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(kFrontMatterPattern, opts);
  }();
  return *re;
}

const RE2& repoSlugPattern() {
  static const RE2* re = new RE2(kRepoSlugPattern);
  return *re;
}

bool resolves(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string baseLessMd(const std::string& path) {
  return std::string(strings::TrimSuffix(fs::Base(path), ".md"));
}

// The head as a mapping of text to text; nullopt when it is none (a list or
// mapping as a value, another kind of document, a duplicate key, a NUL byte).
std::optional<std::map<std::string, std::string>> decodeHead(const std::string& head) {
  // YAML has no NUL in a stream, and yaml-cpp reads one as other bytes
  // ("a\0b" came back as "a\x08 "), so a head holding one is not read at all.
  if (head.find('\0') != std::string::npos) return std::nullopt;
  try {
    YAML::Node doc = YAML::Load(head);
    std::map<std::string, std::string> out;
    if (doc.IsNull()) return out;
    if (!doc.IsMap()) return std::nullopt;
    for (const auto& kv : doc) {
      if (!kv.first.IsScalar()) return std::nullopt;
      const std::string key = kv.first.Scalar();
      if (out.count(key) != 0) return std::nullopt;  // yaml-cpp keeps duplicates
      if (kv.second.IsNull()) {
        out[key] = "";
      } else if (kv.second.IsScalar()) {
        out[key] = kv.second.Scalar();
      } else {
        return std::nullopt;
      }
    }
    return out;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

// Lists the ".md" files of `folder` (links to files included) in name order.
template <class T, class Parse>
Result<std::vector<T>> listMarkdown(const std::string& folder, Parse parse) {
  if (!resolves(folder)) return std::vector<T>{};
  std::vector<fs::Entry> entries = TRY(fs::ReadDir(folder));
  std::vector<T> out;
  for (const auto& e : entries) {
    if (e.is_dir || !strings::HasSuffix(e.name, ".md")) continue;
    const std::string path = fs::Join({folder, e.name});
    if (fs::IsDir(path)) continue;  // a link to a folder
    auto item = parse(path);
    if (item) out.push_back(std::move(*item));
  }
  return out;
}

Result<std::string> markdownPath(const std::string& folder, const std::string& name) {
  if (!isPlainName(name) || !isPlainName(name + ".md")) return Fail(NotFoundError());
  return fs::Join({folder, name + ".md"});
}

Result<void> removeMarkdown(const std::string& folder, const std::string& name) {
  const std::string path = TRY(markdownPath(folder, name));
  if (!resolves(path)) return Fail(NotFoundError());
  if (::unlink(path.c_str()) != 0) return Fail(syserr::PathError("remove", path, errno));
  return {};
}

Result<void> saveMarkdown(const std::string& folder, const std::string& name, std::string_view bytes) {
  if (!isPlainName(name)) {
    return Fail(Errf(ErrorKind::kInvalidInput, "invalid name {:?}: must be one plain path component", name));
  }
  TRYV(fs::MkdirAll(folder, fs::kDirMode));
  const std::string path = fs::Join({folder, name + ".md"});
  fs::PathLock lock(path);
  return fs::ReplaceFile(path, bytes, fs::kRegularFile);
}

}  // namespace

bool matchesRepoSlug(const std::string& text) { return RE2::FullMatch(text, repoSlugPattern()); }

bool matchFrontMatter(const std::string& text, std::string* head, std::string* body) {
  return RE2::FullMatch(text, frontMatterPattern(), head, body);
}

void applyAgentText(const std::string& text, Agent* a) {
  std::string head, body;
  if (matchFrontMatter(text, &head, &body)) {
    if (auto fields = decodeHead(head)) {
      if (auto it = fields->find("name"); it != fields->end()) a->Name = it->second;
      if (auto it = fields->find("description"); it != fields->end()) a->Description = it->second;
      if (auto it = fields->find("model"); it != fields->end()) a->Model = it->second;
    }
    a->Content = std::string(strings::TrimSpace(body));
  } else {
    a->Content = text;
  }
}

Result<Agent> parseAgentFile(const std::string& path) {
  std::string text = TRY(fs::ReadFile(path));
  Agent a;
  a.FilePath = path;
  a.Name = baseLessMd(path);
  applyAgentText(text, &a);
  struct stat st {};
  a.IsBuiltin = ::lstat(fs::Join({fs::Dir(path), ".git"}).c_str(), &st) == 0;
  return a;
}

Result<std::vector<Agent>> ListAgents() {
  return listMarkdown<Agent>(systempaths::AgentsDir(), parseAgentFile);
}

Result<Agent> GetAgent(const std::string& name) {
  const std::string path = TRY(markdownPath(systempaths::AgentsDir(), name));
  if (!resolves(path)) return Fail(NotFoundError());
  return parseAgentFile(path);
}

Result<std::string> encodeAgentHead(const Agent& agent) {
  YAML::Emitter out;
  // The emitter writes a text holding a carriage return as a plain scalar,
  // and a reader takes that return for a line break ("x\r" comes back as
  // "x"); quoted, the return is an escape and reads back as it was.
  auto value = [&out](const std::string& text) {
    out << YAML::Value;
    if (text.find('\r') != std::string::npos) out << YAML::DoubleQuoted;
    out << text;
  };
  out << YAML::BeginMap;
  out << YAML::Key << "description";
  value(agent.Description);
  if (!agent.Model.empty()) {
    out << YAML::Key << "model";
    value(agent.Model);
  }
  out << YAML::Key << "name";
  value(agent.Name);
  out << YAML::EndMap;
  if (!out.good()) return Fail("yaml: " + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

Result<void> SaveAgent(const Agent& agent) {
  if (!isPlainName(agent.Name)) {
    return Fail(Errf(ErrorKind::kInvalidInput, "invalid name {:?}: must be one plain path component", agent.Name));
  }
  const std::string head = TRY(encodeAgentHead(agent));
  return saveMarkdown(systempaths::AgentsDir(), agent.Name, "---\n" + head + "---\n\n" + agent.Content);
}

Result<void> DeleteAgent(const std::string& name) { return removeMarkdown(systempaths::AgentsDir(), name); }

Result<Command> parseCommandFile(const std::string& path) {
  std::string text = TRY(fs::ReadFile(path));
  Command c;
  c.Name = baseLessMd(path);
  c.Content = std::move(text);
  c.FilePath = path;
  return c;
}

Result<std::vector<Command>> ListCommands() {
  return listMarkdown<Command>(systempaths::CommandsDir(), parseCommandFile);
}

Result<Command> GetCommand(const std::string& name) {
  const std::string path = TRY(markdownPath(systempaths::CommandsDir(), name));
  if (!resolves(path)) return Fail(NotFoundError());
  return parseCommandFile(path);
}

Result<void> SaveCommand(const Command& command) {
  return saveMarkdown(systempaths::CommandsDir(), command.Name, command.Content);
}

Result<void> DeleteCommand(const std::string& name) { return removeMarkdown(systempaths::CommandsDir(), name); }

}  // namespace veltrix::clientmanager
