// The managed model catalogue: entries of the carried catalogue, and
// entries made from its "gpt-5.4" entry for models it lacks.
#include <algorithm>
#include <cerrno>
#include <set>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/gojson.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "desktop/codexcli/config.h"

extern "C" {
// Both symbols have C linkage, so their names are unmangled and must match the definition of the
// data exactly.
extern const unsigned char veltrix_codex_model_catalog_data[];
extern const unsigned long veltrix_codex_model_catalog_size;
}

namespace veltrix::codexcli {
namespace {

using json = nlohmann::json;

constexpr const char* kTemplateSlug = "gpt-5.4";

// Gives "" for an entry that is not an object or has no string slug. The wanted list never holds
// "", so such an entry is never copied into the managed catalogue.
std::string slugOf(const json& entry) {
  if (!entry.is_object()) return "";
  auto it = entry.find("slug");
  if (it == entry.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

json cloneCatalogEntry(const json& entry) { return entry; }

// Copies the whole template first, so fields not set here keep the template's values; only the
// naming, visibility and upgrade members are set anew.
json synthesizeCatalogEntry(const json& tmpl, const std::string& model) {
  json e = cloneCatalogEntry(tmpl);
  // The template may be the carried list's first entry, whatever its JSON type; assigning by key
  // to a string or number would throw.
  if (!e.is_object()) e = json::object();
  e["slug"] = model;
  e["display_name"] = model;
  e["description"] = model;
  e["supported_in_api"] = true;
  e["visibility"] = "list";
  e["upgrade"] = nullptr;
  return e;
}

}  // namespace

// The view points straight at the linked-in array and takes its length from the size symbol, so no
// terminating zero is needed.
std::string_view CarriedModelCatalog() {
  return std::string_view(reinterpret_cast<const char*>(veltrix_codex_model_catalog_data),
                          veltrix_codex_model_catalog_size);
}

// [" a ", "a", ""] becomes ["a"]: names are trimmed, blanks dropped, and the first occurrence
// keeps its place.
std::vector<std::string> normalizeCatalogModels(const std::vector<std::string>& models) {
  return AppendUniqueStrings({}, models);
}

Result<std::string> BuildManagedModelCatalog(const std::vector<std::string>& models) {
  const std::vector<std::string> wanted = normalizeCatalogModels(models);
  if (wanted.empty()) return Fail("Codex 可用模型列表为空", ErrorKind::kInvalidInput);
  auto carried = gojson::Parse(CarriedModelCatalog());
  if (!carried) return Fail(Error::Wrap("解析内置 Codex 模型目录失败", carried.error()));
  if (!carried->is_object()) {
    return Fail(Error("解析内置 Codex 模型目录失败: json: cannot unmarshal " + std::string(carried->type_name()) +
                      " into Go value of type codexcli.modelsCatalogFile"));
  }
  auto list = carried->find("models");
  if (list == carried->end() || !list->is_array() || list->empty()) return Fail("内置 Codex 模型目录为空");

  std::optional<json> tmpl;
  std::set<std::string> found;
  json out = json::array();
  // One pass both finds the template and copies the wanted entries, so copied entries keep the
  // carried order, not the caller's.
  for (const json& entry : *list) {
    const std::string slug = slugOf(entry);
    // The template test ignores case and outer blanks and keeps the first hit; the wanted test
    // below compares the slug exactly. A wanted name that differs only in case therefore counts as
    // missing and gets a made entry.
    if (!tmpl && strings::EqualFoldASCII(strings::TrimSpace(slug), kTemplateSlug)) tmpl = cloneCatalogEntry(entry);
    if (std::find(wanted.begin(), wanted.end(), slug) != wanted.end()) {
      out.push_back(cloneCatalogEntry(entry));
      found.insert(slug);
    }
  }
  // front() is valid here because an empty list has already been refused.
  if (!tmpl) tmpl = cloneCatalogEntry(list->front());
  std::vector<std::string> missing;
  for (const auto& m : wanted) {
    if (!found.contains(m)) missing.push_back(m);
  }
  // Sorting makes the result independent of the caller's order: for wanted z, gpt-5.4, b, with
  // only gpt-5.4 carried, the output is gpt-5.4, b, z.
  std::sort(missing.begin(), missing.end());
  for (const auto& m : missing) out.push_back(synthesizeCatalogEntry(*tmpl, m));
  json doc = json::object();
  doc["models"] = std::move(out);
  return gojson::MarshalIndent(doc);
}

// The text is built before the disk is touched, so an empty model list or a bad carried catalogue
// leaves the old file as it was.
Result<void> WriteManagedModelCatalog(const std::string& path, const std::vector<std::string>& models) {
  const std::string data = TRY(BuildManagedModelCatalog(models));
  if (auto r = fs::MkdirAll(fs::Dir(path), fs::kDirMode); !r) {
    return Fail(Error::Wrap("创建 Codex 模型目录失败", r.error()));
  }
  if (auto r = fs::ReplaceFile(path, data, fs::kRegularFile); !r) {
    return Fail(Error::Wrap("写入 Codex 模型目录失败", r.error()));
  }
  return {};
}

Result<void> RemoveManagedModelCatalog(const std::string& home) {
  const std::string path = GetManagedModelCatalogPath(home);
  // A file that is already gone counts as removed, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Wrap("清理 Codex 模型目录失败", syserr::PathError("remove", path, errno)));
  }
  return {};
}

// Returns the path the config should name. With models, the catalogue is written and its path
// returned; without, the path the config already names is kept, and a missing config gives "".
Result<std::string> prepareManagedModelCatalog(const std::string& home, const std::string& config_path,
                                               const std::vector<std::string>& models) {
  if (!normalizeCatalogModels(models).empty()) {
    const std::string path = GetManagedModelCatalogPath(home);
    TRYV(WriteManagedModelCatalog(path, models));
    return path;
  }
  auto data = fs::ReadFile(config_path);
  if (!data) {
    if (data.error().Is(ErrorKind::kNotFound)) return std::string();
    return Fail(Error::Wrap("读取现有 Codex 配置失败", data.error()));
  }
  return extractManagedTOMLString(*data, "model_catalog_json");
}

}  // namespace veltrix::codexcli
