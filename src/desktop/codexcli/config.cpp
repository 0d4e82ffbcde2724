/*
 * Keeps this program's provider, model and catalogue path in Codex's config.toml. WriteConfig
 * parses the file, merges the managed values and writes it anew, after EnsureBackup has saved the
 * first state; SyncManagedModels changes single lines of the text instead. Both hold the path lock
 * from reading to replacing and finish the catalogue file before the config that names it. The
 * line edits look only above the first table header, since keys below it belong to a table. The
 * Extract functions read values back and give "" when nothing is found.
 */
#include "desktop/codexcli/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/gojson.h"
#include "base/jsonrecord.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "base/tomldoc.h"

namespace veltrix::codexcli {
namespace {

using json = nlohmann::json;

constexpr const char* kManagedHeader = "# Managed by Veltrix - Codex";
constexpr const char* kProviderID = "veltrix";
constexpr const char* kProviderName = "Veltrix";
constexpr const char* kWireAPI = "responses";
constexpr const char* kDefaultModel = "gpt-5.4";

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }
std::string homeDir() { return env::HomeDir().value_or(""); }
// A blank model falls back to the default, so a written config always names one.
std::string modelOrDefault(const std::string& model) {
  std::string m = trimmed(model);
  return m.empty() ? kDefaultModel : m;
}

// The offset of the first table header line (first non-blank character
// "["), or npos.
size_t firstHeaderOffset(std::string_view text) {
  // The result is the start of the line, not of the bracket: for "a = 1\n  [t]" it is 6, so text
  // inserted there lands in front of the indent.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    size_t i = pos;
    while (i < end && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\f' || text[i] == '\v')) ++i;
    if (i < end && text[i] == '[') return pos;
    pos = end + 1;
  }
  return std::string_view::npos;
}

RE2::Options reOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);  // any byte matches [^"]
  o.set_log_errors(false);
  return o;
}

// Matches a key at the very start of a line with a double-quoted value and only blanks behind it.
// Indented or commented-out lines don't match. QuoteMeta keeps a dot or similar in the key from
// acting as a pattern.
std::string valuePattern(const std::string& key) { return "(?m)^" + RE2::QuoteMeta(key) + R"re(\s*=\s*"[^"]*"\s*$)re"; }

// Every match of `re` in `text` that starts before `limit` replaced by
// `with`, taken literally. The pattern runs over the whole text, so "$"
// sees the real line ends.
std::string replaceAllLiteral(const std::string& text, const RE2& re, const std::string& with, size_t limit,
                              bool* any) {
  // Each round copies the gap before a match, then the replacement, then moves behind the match;
  // what follows the last match is copied at the end.
  std::string out;
  re2::StringPiece input(text);
  size_t pos = 0;
  re2::StringPiece m;
  *any = false;
  while (pos < limit && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    // The search starts before the limit but may find its match beyond it; such a match stays as
    // it is, copied with the tail.
    if (start >= limit) break;
    out.append(text, pos, start - pos);
    out += with;
    *any = true;
    pos = start + m.size();
    // An empty match would be found again at the same place forever, so one character is copied
    // and stepped over.
    if (m.empty()) {
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  // After an empty match at the end, pos is one past the size, where append would throw.
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

// The first match of `re` starting before the first table header.
bool findTopLevel(const std::string& text, const RE2& re, re2::StringPiece* groups, int n) {
  // Testing the first match is enough: matches come in text order, so if it lies below the header,
  // so do the others. Without a header the offset is npos, which is larger than any position. The
  // groups point into `text` and are valid only as long as it is.
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, groups, n)) return false;
  return static_cast<size_t>(groups[0].data() - text.data()) < firstHeaderOffset(text);
}

std::string managedLine(const std::string& key, const std::string& value) {
  return key + " = " + QuoteTOMLString(value);
}

std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Only a missing file reads as empty. Other errors are passed on, so WriteConfig doesn't replace a
// file it could not read.
Result<std::string> readOrEmpty(const std::string& path) {
  auto data = fs::ReadFile(path);
  if (data) return *data;
  if (data.error().Is(ErrorKind::kNotFound)) return std::string();
  return Fail(data.error());
}

}  // namespace

// ---- paths ----

std::string GetConfigPath() { return fs::Join({homeDir(), ".codex", "config.toml"}); }
std::string GetBackupDir(const std::string& home) { return fs::Join({trimmed(home), "codex-config-backup"}); }
std::string GetBackupMetadataPath(const std::string& home) { return fs::Join({GetBackupDir(home), "metadata.json"}); }
std::string GetBackupContentPath(const std::string& home) { return fs::Join({GetBackupDir(home), "config.toml"}); }
std::string GetManagedModelCatalogPath(const std::string& home) {
  return fs::Join({trimmed(home), "codex-model-catalog.json"});
}

// ---- backup ----

namespace {

// metadata.json: written indented, read by Go's rules from the same table.
constexpr auto kBackupMetadataFields = jsonrecord::Fields<BackupMetadata>(
    "codexcli.BackupMetadata",
    jsonrecord::Field("version", &BackupMetadata::Version, jsonrecord::Omit::kNever, jsonrecord::GoInt{}),
    jsonrecord::Field("createdAt", &BackupMetadata::CreatedAt),
    jsonrecord::Field("configPath", &BackupMetadata::ConfigPath),
    jsonrecord::Field("fileExisted", &BackupMetadata::FileExisted));

}  // namespace

std::string BackupMetadata::ToJSON() const {
  gojson::Writer w(/*indent=*/true);
  jsonrecord::Write(w, kBackupMetadataFields, *this);
  return w.Take();
}

namespace {

// metadata.json; an empty or missing configPath becomes `fallback_path`.
Result<BackupMetadata> readMetadata(const std::string& home, const std::string& fallback_path) {
  auto data = fs::ReadFile(GetBackupMetadataPath(home));
  if (!data) return Fail(data.error());
  auto parsed = gojson::Parse(*data);
  if (!parsed) return Fail(parsed.error());
  BackupMetadata m;
  m.Version = 0;  // absent reads as Go's zero
  TRYV(jsonrecord::Read(kBackupMetadataFields, *parsed, &m));
  // Callers thus get a path even from metadata that records none.
  if (m.ConfigPath.empty()) m.ConfigPath = fallback_path;
  return m;
}

}  // namespace

// Falls back to the default config path, whereas GetBackupStatus falls back to the path its caller
// works on.
Result<BackupMetadata> ReadBackupMetadata(const std::string& home) { return readMetadata(home, GetConfigPath()); }

// The metadata file alone decides whether a backup exists. Metadata that is there but can't be
// read or parsed is an error, not "no backup", so EnsureBackup doesn't write over it.
Result<BackupStatus> GetBackupStatus(const std::string& home, const std::string& config_path) {
  auto m = readMetadata(home, config_path);
  if (!m) {
    if (m.error().Is(ErrorKind::kNotFound)) return BackupStatus{};
    return Fail(m.error());
  }
  return BackupStatus{.exists = true, .metadata = *m};
}

Result<void> EnsureBackup(const std::string& home, const std::string& config_path) {
  auto status = GetBackupStatus(home, config_path);
  if (!status) return Fail(Error::Wrap("读取 Codex 配置备份失败", status.error()));
  // The backup is taken once. Later calls stop here, so it keeps the config from before the first
  // managed write and never a managed one.
  if (status->exists) return {};
  if (auto r = fs::MkdirAll(GetBackupDir(home), fs::kDirMode); !r) {
    return Fail(Error::Wrap("创建 Codex 配置备份目录失败", r.error()));
  }
  BackupMetadata m;
  m.Version = 1;
  m.CreatedAt = gotime::Now();
  m.ConfigPath = config_path;
  auto data = fs::ReadFile(config_path);
  if (!data) {
    // A missing config is still recorded: metadata is written without a content copy.
    if (!data.error().Is(ErrorKind::kNotFound)) return Fail(Error::Wrap("读取现有 Codex 配置失败", data.error()));
  } else {
    m.FileExisted = true;
    if (auto r = fs::WriteFileAtomic(GetBackupContentPath(home), *data, fs::kPrivateFile); !r) {
      return Fail(Error::Wrap("写入 Codex 配置备份失败", r.error()));
    }
  }
  // Written last because it marks the backup as complete. If the content copy fails, no metadata
  // exists and the next call starts again.
  if (auto r = fs::WriteFileAtomic(GetBackupMetadataPath(home), m.ToJSON(), fs::kPrivateFile); !r) {
    return Fail(Error::Wrap("写入 Codex 配置备份元数据失败", r.error()));
  }
  return {};
}

// ---- texts ----

std::string QuoteTOMLString(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up out of the control-character test and
  // within range for the shift, so UTF-8 text passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Builds the whole text when there is nothing to merge with. The top-level keys must come before
// the table header, as TOML would count them to the table otherwise.
std::string BuildManagedConfig(const std::string& base_url, const std::string& api_key, const std::string& model,
                               const std::string& catalog_path) {
  std::string out;
  out += kManagedHeader;
  out += "\n";
  out += "model = " + QuoteTOMLString(modelOrDefault(model)) + "\n";
  // A blank path leaves the key out instead of writing an empty value.
  if (std::string cp = trimmed(catalog_path); !cp.empty()) out += "model_catalog_json = " + QuoteTOMLString(cp) + "\n";
  out += "model_provider = " + QuoteTOMLString(kProviderID) + "\n\n";
  out += std::string("[model_providers.") + kProviderID + "]\n";
  out += "name = " + QuoteTOMLString(kProviderName) + "\n";
  out += "base_url = " + QuoteTOMLString(std::string(strings::TrimRight(base_url, "/"))) + "\n";
  out += "wire_api = " + QuoteTOMLString(kWireAPI) + "\n";
  out += "experimental_bearer_token = " + QuoteTOMLString(api_key) + "\n";
  return out;
}

// Merges through the parsed document: other keys and tables stay, the managed ones are
// overwritten. Because the text is written again from parsed values, comments of the old one are
// not carried over. Text that is blank or not TOML is replaced by BuildManagedConfig's;
// WriteConfig sees to it that the unparsable bytes are kept first.
std::string buildManagedConfigFromExisting(const std::string& existing, const std::string& base_url,
                                           const std::string& api_key, const std::string& model,
                                           const std::string& catalog_path) {
  if (strings::TrimSpace(existing).empty()) return BuildManagedConfig(base_url, api_key, model, catalog_path);
  auto parsed = tomldoc::Parse(existing);
  if (!parsed) return BuildManagedConfig(base_url, api_key, model, catalog_path);
  toml::table& doc = *parsed;
  doc.insert_or_assign("model", modelOrDefault(model));
  doc.insert_or_assign("model_provider", std::string(kProviderID));
  if (std::string cp = trimmed(catalog_path); !cp.empty()) {
    doc.insert_or_assign("model_catalog_json", cp);
  } else {
    // Without this, a path from an earlier write would stay in the file.
    doc.erase("model_catalog_json");
  }
  toml::table providers;
  // Copying the table keeps the user's other providers. A model_providers that is not a table is
  // replaced by one.
  if (auto* t = doc["model_providers"].as_table()) providers = *t;
  toml::table own;
  own.insert_or_assign("name", std::string(kProviderName));
  own.insert_or_assign("base_url", std::string(strings::TrimRight(base_url, "/")));
  own.insert_or_assign("wire_api", std::string(kWireAPI));
  own.insert_or_assign("experimental_bearer_token", api_key);
  // Replaces the whole "veltrix" entry, so extra keys added to it by hand don't survive.
  providers.insert_or_assign(kProviderID, std::move(own));
  doc.insert_or_assign("model_providers", std::move(providers));
  // Cutting and adding back makes the text end in exactly one newline.
  return trimTrailingNewlines(tomldoc::Write(doc)) + "\n";
}

// ---- line edits ----

std::string insertManagedTOMLLine(const std::string& text, const std::string& line) {
  std::string t = trimTrailingNewlines(text);
  size_t h = firstHeaderOffset(t);
  // A line added at the end would fall into the last table, so it goes in front of the first
  // header. Inserting X into "a = 1\n\n[t]\nb = 2\n" gives "a = 1\nX\n[t]\nb = 2\n": the blank
  // line before the header goes away.
  if (h != std::string::npos) {
    std::string before = trimTrailingNewlines(t.substr(0, h));
    std::string rest = t.substr(h);
    if (before.empty()) return line + "\n" + rest + "\n";
    return before + "\n" + line + "\n" + rest + "\n";
  }
  if (t.empty()) return line + "\n";
  return t + "\n" + line + "\n";
}

// Replaces each matching line above the first header, and inserts one only if none matched. The
// same key inside a table is left alone, because the header offset is the limit.
std::string upsertManagedTOMLString(const std::string& text, const std::string& key, const std::string& value) {
  RE2 re(valuePattern(key), reOptions());
  bool any = false;
  std::string out = replaceAllLiteral(text, re, managedLine(key, value), firstHeaderOffset(text), &any);
  if (any) return out;
  return insertManagedTOMLLine(text, managedLine(key, value));
}

// Works like upsertManagedTOMLString, but a new line goes right behind the anchor's line. If the
// anchor is not found at top level, the line goes where insertManagedTOMLLine puts it.
std::string upsertManagedTOMLStringAfter(const std::string& text, const std::string& key, const std::string& value,
                                         const std::string& anchor) {
  RE2 re(valuePattern(key), reOptions());
  bool any = false;
  std::string out = replaceAllLiteral(text, re, managedLine(key, value), firstHeaderOffset(text), &any);
  if (any) return out;
  RE2 anchor_re(valuePattern(anchor), reOptions());
  re2::StringPiece m[1];
  if (findTopLevel(text, anchor_re, m, 1)) {
    // The match's pointer minus the text's start gives its offset; adding its length gives the
    // place just behind the anchor.
    size_t end = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
    return text.substr(0, end) + "\n" + managedLine(key, value) + text.substr(end);
  }
  return insertManagedTOMLLine(text, managedLine(key, value));
}

// Unlike valuePattern, this one need not stop at a line end: it takes the line break and blank
// lines after it too, so no gap is left. With "model_catalog_json = "c"", an empty line and "[t]",
// only "[t]" remains.
std::string removeManagedTOMLString(const std::string& text, const std::string& key) {
  RE2 re("(?m)^" + RE2::QuoteMeta(key) + R"re(\s*=\s*"[^"]*"\s*\n?)re", reOptions());
  bool any = false;
  return replaceAllLiteral(text, re, "", firstHeaderOffset(text), &any);
}

// Returns the characters between the quotes, trimmed but with escapes undecoded; a missing key and
// an empty value both give "".
std::string extractManagedTOMLString(const std::string& text, const std::string& key) {
  RE2 re("(?m)^" + RE2::QuoteMeta(key) + R"re(\s*=\s*"([^"]*)"\s*$)re", reOptions());
  re2::StringPiece m[2];
  if (!findTopLevel(text, re, m, 2)) return "";
  return trimmed(std::string_view(m[1].data(), m[1].size()));
}

// Has no line-end condition, so a comment behind the value is accepted. The value needs at least
// one character, so model = "" is passed over.
std::string firstTopLevelModel(const std::string& text) {
  static const RE2 re(R"re((?m)^model\s*=\s*"([^"]+)")re", reOptions());
  re2::StringPiece m[2];
  if (!findTopLevel(text, re, m, 2)) return "";
  return trimmed(std::string_view(m[1].data(), m[1].size()));
}

// ---- reading values ----

std::string ExtractTOMLString(std::string_view text, std::string_view key) {
  // Parsing comes first because it understands every TOML spelling of the key and decodes escapes.
  // The line pattern serves when the text is not TOML, or when the key is absent or not a string.
  if (auto doc = tomldoc::Parse(text); doc) {
    if (auto v = (*doc)[strings::TrimSpace(key)].value<std::string>()) return trimmed(*v);
  }
  return extractManagedTOMLString(std::string(text), std::string(key));
}

std::string ExtractProviderTOMLString(std::string_view text, std::string_view provider, std::string_view key) {
  auto doc = tomldoc::Parse(text);
  // There is no fall-back to line patterns here: they look only above the first header, while
  // these keys sit inside a table.
  if (!doc) return "";
  auto* providers = (*doc)["model_providers"].as_table();
  if (providers == nullptr) return "";
  auto* entry = (*providers)[strings::TrimSpace(provider)].as_table();
  if (entry == nullptr) return "";
  if (auto v = (*entry)[strings::TrimSpace(key)].value<std::string>()) return trimmed(*v);
  return "";
}

// ---- writes ----

Result<void> WriteConfig(const std::string& home, const std::string& config_path, const std::string& base_url,
                         const std::string& api_key, const std::string& model, const std::vector<std::string>& models) {
  if (auto r = fs::MkdirAll(fs::Dir(config_path), fs::kDirMode); !r) {
    return Fail(Error::Wrap("创建 Codex 配置目录失败", r.error()));
  }
  // Held until return, so the backup, the read and the replacement are one step towards
  // SyncManagedModels, which takes the same lock.
  fs::PathLock lock(config_path);
  // Whether this call takes the backup: then the backup holds the bytes of
  // a file that is not TOML, otherwise they are kept beside it.
  auto before = GetBackupStatus(home, config_path);
  if (!before) return Fail(Error::Wrap("读取 Codex 配置备份失败", before.error()));
  // Must come before the replacement below, or the first backup would hold the managed text.
  TRYV(EnsureBackup(home, config_path));
  // Runs before the config is replaced, so the new config doesn't name a catalogue that failed to
  // be written. With no models it reads the path the config holds now, which the merge then keeps.
  const std::string catalog_path = TRY(prepareManagedModelCatalog(home, config_path, models));
  auto existing = readOrEmpty(config_path);
  if (!existing) return Fail(Error::Wrap("读取现有 Codex 配置失败", existing.error()));
  // For such a file the merge gives up and writes a fresh text, so this copy is what remains of
  // the user's bytes.
  if (before->exists && !strings::TrimSpace(*existing).empty() && !tomldoc::Parse(*existing)) {
    TRYV(fs::KeepInvalidCopy(config_path, *existing));
  }
  std::string text = buildManagedConfigFromExisting(*existing, base_url, api_key, model, catalog_path);
  if (auto r = fs::ReplaceFileOwnerOnly(config_path, text); !r) return Fail(Error::Wrap("写入 Codex 配置失败", r.error()));
  return {};
}

// Edits lines instead of writing the document anew, so comments and unmanaged tables stay. It
// takes no backup, and a missing config is an error. An empty model list drops the catalogue here,
// whereas WriteConfig keeps the path already named.
Result<void> SyncManagedModels(const std::string& home, const std::string& config_path, const std::string& model,
                               const std::vector<std::string>& models) {
  fs::PathLock lock(config_path);
  auto data = fs::ReadFile(config_path);
  if (!data) return Fail(Error::Wrap("读取 Codex 配置失败", data.error()));
  std::string text = upsertManagedTOMLString(*data, "model", modelOrDefault(model));
  if (!normalizeCatalogModels(models).empty()) {
    const std::string path = GetManagedModelCatalogPath(home);
    TRYV(WriteManagedModelCatalog(path, models));
    // "model" was set just above, so the new key normally lands right below it.
    text = upsertManagedTOMLStringAfter(text, "model_catalog_json", path, "model");
  } else {
    // If the file can't be removed, the function returns before the config is changed.
    TRYV(RemoveManagedModelCatalog(home));
    text = removeManagedTOMLString(text, "model_catalog_json");
  }
  if (auto r = fs::ReplaceFileOwnerOnly(config_path, text); !r) return Fail(Error::Wrap("写入 Codex 配置失败", r.error()));
  return {};
}

// ---- text helpers ----

std::string ExtractSemver(std::string_view text) {
  // Takes the first three-part number with its suffix: "codex 1.2.3-beta.1 x" gives
  // "1.2.3-beta.1". "v1.2" has only two parts and comes back whole, trimmed.
  static const RE2 re(R"re((\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.\-]+)?))re", reOptions());
  std::string v;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &v)) return v;
  return trimmed(text);
}

std::vector<std::string> AppendUniqueStrings(std::vector<std::string> list, const std::vector<std::string>& items) {
  for (const auto& item : items) {
    std::string t = trimmed(item);
    if (t.empty()) continue;
    bool seen = false;
    // The linear search keeps the order of first appearance. Entries already in `list` are
    // compared as they stand, neither trimmed nor made unique.
    for (const auto& e : list) seen = seen || e == t;
    if (!seen) list.push_back(std::move(t));
  }
  return list;
}

std::string MaskSecret(std::string_view s) {
  std::string t = trimmed(s);
  if (t.empty()) return "";
  // Above 12 characters, the 8 leading and 4 trailing ones shown leave at least one hidden:
  // "abcdefghijklmnop" gives "abcdefgh...mnop". At exactly 12 those two pieces would show
  // everything, so only the first 4 are given.
  if (t.size() > 12) return t.substr(0, 8) + "..." + t.substr(t.size() - 4);
  return t.substr(0, 4) + "...";
}

}  // namespace veltrix::codexcli
