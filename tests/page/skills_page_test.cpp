// Skills in the application's own web view against the development service: the skill link
// page reads the skill and downloads its package through the HTTP plug-in, unpacks SKILL.md
// under the app scheme's script policy and keeps the skill in local storage; a local agent
// turn's preparation uploads the package to the host in chunks over the bridge, and an
// uninstall removes the prepared folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "dev_service.hpp"
#include "page_fixture.hpp"
#include "paths/app_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using page_test::evaluate_json;
using page_test::js_string;
using page_test::page;

// A prefix for evaluated scripts: it ends in a semicolon so that more statements can be appended,
// and it binds `skills` only within that one script, so each script that uses the module starts
// with it again.
constexpr const char* kSkills = "const skills = await import(new URL('./assets/skills.js', location.href).href);";

// The phases build on one another: the link fills local storage, the preparation reads the skill
// from there, and the uninstall needs both the stored entry and the folder path found in between.
// Results that a later step depends on are therefore asserted, which ends the test early.
TEST(SkillsPage, ALinkedSkillIsInstalledPreparedInChunksOnTheHostAndRemovedWithItsFolder) {
  page_test::DevService service("skills");
  ASSERT_TRUE(service.running()) << "the development service did not start (node on PATH?)";
  // Stored before the settings page is opened, so the service address is already in local storage
  // when the link route needs it.
  ASSERT_TRUE(page().evaluate("localStorage.setItem('app_service_url', " + js_string(service.api_base()) + ");"));
  ASSERT_TRUE(page().open("#/settings", "settings"));

  ASSERT_TRUE(page().evaluate("location.hash = '#/skills/link?id=sk-large';"));
  // The view and the stored skill must both be there. The '{}' default and the optional chaining
  // keep the expression false, rather than throwing, while nothing is stored yet.
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-view=\"chat\"]') !== null && "
                              "JSON.parse(localStorage.getItem('app_skills') ?? '{}').list?.[0]?.id === 'sk-large'",
                              60s))
      << *page().evaluate("return document.querySelector('[data-view=\"skill-link\"]')?.textContent ?? location.href;");
  EXPECT_EQ(*page().evaluate("return JSON.parse(localStorage.getItem('app_skill_entries'));"), R"({"fid-sk-large":"SKILL.md"})");

  const fs::path work = page().home() / "skills-work";
  fs::create_directories(work);
  // Wraps bridge.call to record each skill_prepare call while still passing it on with its
  // original receiver. The last recorded field is the length of the base64 text, not of the bytes:
  // 524,288 bytes give 699,052 characters, and the remaining 251,424 give 335,232. The finally
  // block restores the method and closes the tool host even when the preparation throws.
  auto answer = page().evaluate(
      std::string(kSkills) +
          "const runtime = await import(new URL('./assets/runtime.js', location.href).href);"
          "const bridge = window.__QVX_BRIDGE_CLIENT__;"
          "await bridge.call('agent_workspace_select', { session: 'skills-page', directory: " +
          js_string(work.string()) +
          "});"
          "const tools = await runtime.AgentToolHost.open('skills-page');"
          "const sent = [];"
          "const call = bridge.call;"
          "bridge.call = function (method, params, ...rest) {"
          "  if (method === 'skill_prepare') sent.push([params.action, params.offset ?? null, params.final ?? null, (params.data ?? '').length]);"
          "  return call.call(this, method, params, ...rest);"
          "};"
          "try {"
          "  const message = await skills.localSkillCatalogue('skills-page', undefined);"
          "  return { message, sent };"
          "} finally { bridge.call = call; await tools.close(); }",
      120s);
  ASSERT_TRUE(answer) << answer.error();
  const json::value turn = json::parse(*answer);
  const std::string message(turn.at("message").as_string());
  ASSERT_TRUE(message.starts_with("<skills_instructions>\n")) << message;
  // The JSON array starts on its own line, so this finds the newline before its bracket. With open
  // at 10 and close at 20, the substring below takes the 9 characters from 11 to 19, without
  // either newline.
  const auto open = message.find("\n[");
  const auto close = message.rfind("\n</skills_instructions>");
  ASSERT_NE(open, std::string::npos);
  const json::value catalogue = json::parse(message.substr(open + 1, close - open - 1));
  ASSERT_EQ(catalogue.as_array().size(), 1u) << message;
  const fs::path entry(std::string(catalogue.as_array()[0].at("file").as_string()));
  const auto skills_directory = paths::app_paths::skills_directory();
  ASSERT_TRUE(skills_directory) << skills_directory.error();
  const fs::path skills_root = fs::canonical(*skills_directory);
  // The added slash keeps a sibling folder whose name merely begins with the root's name from
  // matching.
  EXPECT_TRUE(entry.string().starts_with(skills_root.string() + "/")) << entry;
  EXPECT_TRUE(fs::is_regular_file(entry)) << entry;
  EXPECT_TRUE(fs::is_regular_file(entry.parent_path() / "assets/padding.bin"));
  EXPECT_EQ(catalogue.as_array()[0].at("name"), "Large skill");
  // The probe, three blocks of the 1,300,000-byte package in base64, then the final empty chunk.
  EXPECT_EQ(json::serialize(turn.at("sent")),
            R"([["probe",null,null,0],["chunk",0,false,699052],["chunk",524288,false,699052],)"
            R"(["chunk",1048576,false,335232],["chunk",1300000,true,0]])");

  auto removed = page().evaluate(std::string(kSkills) +
                                 "const store = skills.pageSkillStore();"
                                 "await skills.uninstallSkill({ skill: store.list[0] });"
                                 "return [store.list.length, store.pendingRemovals.length, localStorage.getItem('app_skills')];");
  ASSERT_TRUE(removed) << removed.error();
  // The null means the storage key itself is gone, not that an empty list was saved.
  EXPECT_EQ(*removed, "[0,0,null]");
  // Checked without polling, so the folder has to be gone by the time uninstallSkill resolves.
  EXPECT_FALSE(fs::exists(entry.parent_path()));
}

}  // namespace
