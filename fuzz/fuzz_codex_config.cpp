// fuzz-dict: toml
// Codex's config.toml as the managed configuration edits it: the line edits
// of top-level keys, the merge of the managed keys into an existing file and
// the readers of single values. An edit's value reads back; a merged file is
// TOML holding the managed model.
#include <cstdint>
#include <string>

#include "base/tomldoc.h"
#include "check.h"
#include "desktop/codexcli/config.h"

using namespace veltrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)codexcli::ExtractTOMLString(text, "model");
  (void)codexcli::ExtractProviderTOMLString(text, "veltrix", "base_url");
  (void)codexcli::firstTopLevelModel(text);
  (void)codexcli::extractManagedTOMLString(text, "model_provider");

  // A value quoted for TOML reads back as itself.
  if (fuzz::ValidUTF8(text)) {
    auto doc = tomldoc::Parse("k = " + codexcli::QuoteTOMLString(text) + "\n");
    FUZZ_CHECK(doc.has_value());
    auto v = (*doc)["k"].value<std::string>();
    FUZZ_CHECK(v.has_value() && *v == text);
  }

  const std::string model = "gpt-fuzz";
  std::string edited = codexcli::upsertManagedTOMLString(text, "model", model);
  (void)codexcli::upsertManagedTOMLStringAfter(text, "model_provider", "veltrix", "model");
  (void)codexcli::removeManagedTOMLString(text, "model");
  (void)codexcli::insertManagedTOMLLine(text, "approval_policy = \"never\"");
  if (tomldoc::Parse(text)) {
    FUZZ_CHECK_EQ(codexcli::extractManagedTOMLString(edited, "model"), model);
  }

  std::string merged =
      codexcli::buildManagedConfigFromExisting(text, "http://127.0.0.1:9/v1", "sk-fuzz", model, "/tmp/catalog.json");
  auto doc = tomldoc::Parse(merged);
  if (!doc) {
    std::fprintf(stderr, "merged config is not TOML: %s\n---\n%s---\n", doc.error().message().c_str(),
                 merged.c_str());
    std::abort();
  }
  FUZZ_CHECK_EQ(codexcli::ExtractTOMLString(merged, "model"), model);
  (void)codexcli::buildCCSwitchSettingsConfig(text, "/tmp/config.toml", "http://127.0.0.1:9/v1", "sk-fuzz", model,
                                              "/tmp/catalog.json");
  return 0;
}
