// fuzz-dict: yaml
// Markdown with front matter: slash command files, agent and skill files,
// the catalogue's Markdown readers and the agent head SaveAgent writes. Cut
// descriptions stay valid UTF-8 within their limits; a written agent head
// reads back to the same fields.
#include <cstdint>
#include <filesystem>
#include <string>

#include "check.h"
#include "foundation/clientmanager/agents.h"
#include "foundation/clientmanager/discover.h"
#include "foundation/clientmanager/market.h"
#include "foundation/clientmanager/skills.h"
#include "remote/runtime/slash_catalog.h"

using namespace veltrix;
namespace stdfs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool utf8 = fuzz::ValidUTF8(text);

  (void)remote::parseMarkdownFrontmatter(text);
  std::string stripped = remote::stripMarkdownFrontmatter(text);
  FUZZ_CHECK(stripped.size() <= text.size());
  std::string desc = remote::extractMarkdownDescription(text);
  FUZZ_CHECK(desc.size() <= 140 + 3);
  if (utf8) FUZZ_CHECK(fuzz::ValidUTF8(desc));

  (void)clientmanager::parseMdFrontmatter(text);
  std::string desc2 = clientmanager::extractDescription(text);
  FUZZ_CHECK(desc2.size() <= 200 + 3);
  if (utf8) FUZZ_CHECK(fuzz::ValidUTF8(desc2));
  (void)clientmanager::extractAgentMetadata(text);
  (void)clientmanager::extractMdBody(text);
  std::string head, body;
  (void)clientmanager::matchFrontMatter(text, &head, &body);

  clientmanager::Agent agent;
  clientmanager::applyAgentText(text, &agent);
  (void)clientmanager::parseAgentContent("fuzz", text);
  // The head SaveAgent would write for what was read reads back the same.
  if (utf8) {
    clientmanager::Agent fields;
    fields.Name = agent.Name.empty() ? "fuzz" : agent.Name;
    fields.Description = agent.Description;
    fields.Model = agent.Model;
    auto written = clientmanager::encodeAgentHead(fields);
    if (written) {
      clientmanager::Agent back;
      clientmanager::applyAgentText("---\n" + *written + "---\nbody\n", &back);
      FUZZ_CHECK(back.Name == fields.Name);
      FUZZ_CHECK(back.Description == fields.Description);
      FUZZ_CHECK(back.Model == fields.Model);
    }
  }

  // The same text as files: a slash command, an agent and a skill.
  const stdfs::path root = fuzz::ScratchDir() / "md";
  std::error_code ec;
  stdfs::remove_all(root, ec);
  stdfs::create_directories(root / "git");
  stdfs::create_directories(root / "skill");
  for (const auto& p : {root / "git" / "commit.md", root / "agent.md", root / "skill" / "SKILL.md"}) {
    fuzz::WriteFile(p.string(), text);
  }
  (void)remote::parseSlashCommandFile(root.string(), (root / "git" / "commit.md").string(), "user");
  (void)remote::scanSlashCommandDir(root.string(), "project");
  (void)clientmanager::parseAgentFile((root / "agent.md").string());
  (void)clientmanager::parseCommandFile((root / "git" / "commit.md").string());
  (void)clientmanager::parseSkillMd((root / "skill" / "SKILL.md").string());
  (void)clientmanager::parseSkillDir(root.string(), "skill");
  return 0;
}
