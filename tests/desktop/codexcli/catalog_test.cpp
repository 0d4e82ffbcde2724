// The managed model catalogue built from the carried one.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/codexcli/config.h"

namespace veltrix::codexcli {
namespace {

namespace fsys = std::filesystem;
using json = nlohmann::json;

// Keeps array order, so comparing the result checks sequence as well as membership. A null
// document throws here instead of giving an empty list, which fails the calling test.
std::vector<std::string> Slugs(const json& doc) {
  std::vector<std::string> out;
  for (const auto& e : doc["models"]) out.push_back(e["slug"]);
  return out;
}

// Uses EXPECT because the ASSERT macros need a void function. On failure it returns null JSON, so
// the caller's own checks fail too.
json Build(const std::vector<std::string>& models) {
  auto data = BuildManagedModelCatalog(models);
  EXPECT_TRUE(data) << (data ? "" : data.error().message());
  return data ? json::parse(*data) : json();
}

// Parses the carried text afresh and returns a copy, so a caller may edit the entry without
// affecting later lookups. An unknown slug gives null, which can't equal a real entry.
json CarriedEntry(const std::string& slug) {
  const json doc = json::parse(CarriedModelCatalog());
  for (const auto& e : doc["models"]) {
    if (e["slug"] == slug) return e;
  }
  return json();
}

// Pins the sequence itself, because the order of a built catalogue follows this one.
TEST(CodexCatalogue, CarriedCatalogueHasTheThirteenModelsInOrderWithTheirKeys) {
  json doc = json::parse(CarriedModelCatalog());
  EXPECT_EQ(Slugs(doc),
            (std::vector<std::string>{"gpt-5.3-codex", "gpt-5.4", "gpt-5.2-codex", "gpt-5.1-codex-max", "gpt-5.1-codex",
                                      "gpt-5.2", "gpt-5.1", "gpt-5-codex", "gpt-5", "gpt-oss-120b", "gpt-oss-20b",
                                      "gpt-5.1-codex-mini", "gpt-5-codex-mini"}));
  // Compared as a whole set with each entry's keys, so an added key fails just as a missing one
  // does. A key whose value is null still counts as present.
  const std::set<std::string> keys = {"slug",
                                      "display_name",
                                      "description",
                                      "visibility",
                                      "supported_in_api",
                                      "upgrade",
                                      "priority",
                                      "context_window",
                                      "minimal_client_version",
                                      "default_reasoning_level",
                                      "supported_reasoning_levels",
                                      "default_reasoning_summary",
                                      "reasoning_summary_format",
                                      "supports_reasoning_summaries",
                                      "support_verbosity",
                                      "default_verbosity",
                                      "apply_patch_tool_type",
                                      "shell_type",
                                      "input_modalities",
                                      "supports_image_detail_original",
                                      "supports_parallel_tool_calls",
                                      "truncation_policy",
                                      "base_instructions",
                                      "model_messages",
                                      "experimental_supported_tools",
                                      "available_in_plans",
                                      "availability_nux"};
  const std::set<std::string> shells = {"default", "local", "shell_command", "unified_exec", "disabled"};
  for (const auto& e : doc["models"]) {
    std::set<std::string> got;
    for (const auto& [k, v] : e.items()) got.insert(k);
    EXPECT_EQ(got, keys) << e["slug"];
    EXPECT_TRUE(shells.contains(e["shell_type"].get<std::string>())) << e["slug"];
    EXPECT_TRUE(e["visibility"] == "list" || e["visibility"] == "hide") << e["slug"];
    // is_number_integer refuses floating values, so a priority written as 1.0 would fail.
    EXPECT_TRUE(e["priority"].is_number_integer() && e["context_window"].is_number_integer()) << e["slug"];
  }
}

// Names are trimmed before they are compared: "  gpt-5.4 " becomes a repeat of "gpt-5.4" and " "
// becomes empty, so three requests leave one entry.
TEST(CodexCatalogue, DuplicatesAndBlanksGiveOneCarriedEntry) {
  json doc = Build({"gpt-5.4", "  gpt-5.4 ", " "});
  ASSERT_EQ(doc["models"].size(), 1u);
  EXPECT_EQ(doc["models"][0], CarriedEntry("gpt-5.4"));
}

TEST(CodexCatalogue, CarriedOrderThenSynthesisedInByteOrder) {
  // The request order is the reverse of the carried order, so echoing the request back would fail.
  EXPECT_EQ(Slugs(Build({"gpt-5.2", "gpt-5.3-codex"})), (std::vector<std::string>{"gpt-5.3-codex", "gpt-5.2"}));
  // "GPT-5.2" differs in case from the carried "gpt-5.2", so it counts as unknown. The unknown
  // names follow the carried one and sort by byte: 'G' (0x47), 'a' (0x61), 'z' (0x7A).
  json doc = Build({"zeta", "GPT-5.2", "gpt-5.1", "alpha"});
  EXPECT_EQ(Slugs(doc), (std::vector<std::string>{"gpt-5.1", "GPT-5.2", "alpha", "zeta"}));
  // An unknown model is a copy of the gpt-5.4 entry with six fields replaced; the others, such as
  // the context window, must come through unchanged.
  json want = CarriedEntry("gpt-5.4");
  for (const char* k : {"slug", "display_name", "description"}) want[k] = "alpha";
  want["visibility"] = "list";
  want["supported_in_api"] = true;
  want["upgrade"] = nullptr;
  EXPECT_EQ(doc["models"][2], want);
}

TEST(CodexCatalogue, DocumentIsIndentedWithSortedKeys) {
  auto data = BuildManagedModelCatalog({"gpt-5.4"});
  ASSERT_TRUE(data);
  // rfind with position 0 tests for a prefix. The text shows two-space steps and the key that
  // sorts first in an entry.
  EXPECT_EQ(data->rfind("{\n  \"models\": [\n    {\n      \"apply_patch_tool_type\": ", 0), 0u);
}

TEST(CodexCatalogue, EmptyRequestFailsAndWritesNothing) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array, not a pointer
  // to a literal.
  char tmpl[] = "/tmp/veltrix-codexcat-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  const std::string path = GetManagedModelCatalogPath(home);
  auto r = WriteManagedModelCatalog(path, {" ", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Codex 可用模型列表为空");
  EXPECT_FALSE(fsys::exists(path));
  EXPECT_TRUE(RemoveManagedModelCatalog(home));  // missing: fine
  // The same path with a usable name succeeds, so the removal below has a real file to delete.
  ASSERT_TRUE(WriteManagedModelCatalog(path, {"gpt-5"}));
  EXPECT_TRUE(RemoveManagedModelCatalog(home));
  EXPECT_FALSE(fsys::exists(path));
  std::error_code ec;
  fsys::remove_all(home, ec);
}

}  // namespace
}  // namespace veltrix::codexcli
