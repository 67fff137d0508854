// The skill cache: naming, ready answers, listing, removal and the older layout; the two
// encodings of an upload.
#include "skills/cache.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "skills/codec.hpp"
#include "support.hpp"

namespace {

using namespace skills_test;

// A cache folder as an upload leaves it.
void cached(const fs::path& folder, const std::string& skill_id, const std::string& zip_fid = "z1",
            const std::string& entry = "SKILL.md", const std::string& text = "# Skill\n") {
  write_file(folder / "skill_id", skill_id);
  write_file(folder / "zip_fid", zip_fid);
  // The entry is put between quotes without escaping, so it must contain neither a quote nor a
  // backslash. It is a path relative to the package folder.
  write_file(folder / "entry.json", "\"" + entry + "\"");
  write_file(folder / "package" / entry, text);
}

TEST(NamedDirectory, CandidatesFollowTheNameTheIdAndACounter) {
  TempDir skills;
  auto name = [&](const std::string& n, const std::string& id) {
    auto found = skills::named_directory(skills.path(), n, id);
    // Success and failure both become a string, the folder relative to the skills directory or the
    // error text, so each expectation below is a single comparison.
    return found ? found->lexically_relative(skills.path()).string() : found.error();
  };
  EXPECT_EQ(name("Report", "alpha"), "Report");
  cached(skills / "Report", "alpha");
  EXPECT_EQ(name("Report", "alpha"), "Report");  // its own folder again
  // "Report" now carries the marker of alpha, so another skill gets the name plus its filtered id;
  // the "!" is dropped and "Report-beta" remains.
  EXPECT_EQ(name("Report", "beta!"), "Report-beta");
  cached(skills / "Report-beta", "beta!");
  // The markers are compared with the full id, not the filtered one: "beta!" and "beta?" both
  // filter to "beta", yet they stay two skills. The counter starts at 2.
  EXPECT_EQ(name("Report", "beta?"), "Report-beta-2");  // the same filtered id
  cached(skills / "Report-beta-2", "beta?");
  EXPECT_EQ(name("Report", "beta#"), "Report-beta-3");
  // A skill keeps its folder: the search stops at the one whose marker matches, even when later
  // candidates exist.
  EXPECT_EQ(name("Report", "beta!"), "Report-beta");

  // A folder without a marker, or with an unreadable one, is someone else's.
  fs::create_directories(skills / "Plain");
  EXPECT_EQ(name("Plain", "gamma"), "Plain-gamma");

  // The id part keeps ASCII letters, digits, "_" and "-", at most 40 of them.
  EXPECT_EQ(name("Report", "ab-c_d.e/f"), "Report-ab-c_def");
  EXPECT_EQ(name("Report", std::string(50, 'x') + "y"), "Report-" + std::string(40, 'x'));
  // "Report" is taken, so an id part is needed, but no character of this id passes the filter. The
  // call fails and does not settle for a bare "Report-".
  EXPECT_EQ(name("Report", "技能"), "技能编号无效");
}

TEST(NamedDirectory, NameRules) {
  TempDir skills;
  const std::string bad(skills::kBadDirectoryName);
  struct Case {
    std::string name;
    bool accepted;
  };
  // The edge is 240 accepted and 241 refused. The name with a NUL needs its explicit length, or it
  // would end after "a". The control characters are split from the following "b" because a hex
  // escape would otherwise take that letter in as another digit. The bytes c2 85 are U+0085, a
  // control character outside ASCII.
  const std::vector<Case> cases = {
      {std::string(240, 'n'), true},
      {std::string(241, 'n'), false},
      {"", false},
      {".hidden", false},
      {"trailing.", false},
      {"trailing ", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {std::string("a\0b", 3), false},
      {"a\x1f"
       "b",
       false},
      {"a\xc2\x85"
       "b",
       false},
      {"技能 一", true},
      {"a.b c", true},
      {"..", false},
  };
  for (const auto& c : cases) {
    auto found = skills::named_directory(skills.path(), c.name, "id");
    // The length is printed as well, because a name with control characters may be unreadable in
    // the failure message.
    EXPECT_EQ(found.has_value(), c.accepted) << c.name.size() << " " << c.name;
    if (!found) {
      EXPECT_EQ(found.error(), bad);
    }
  }
}

TEST(NamedDirectory, LinksAtTheName) {
  TempDir skills;
  fs::create_directories(skills / "target");
  fs::create_directory_symlink(skills / "target", skills / "Linked");
  auto linked = skills::named_directory(skills.path(), "Linked", "id");
  // A link to an existing directory is refused outright; it does not lead on to the next
  // candidate, "Linked-id".
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), skills::kLinkedCache);
  // A link whose target is missing is a free name.
  fs::create_directory_symlink(skills / "missing", skills / "Dangling");
  auto dangling = skills::named_directory(skills.path(), "Dangling", "id");
  ASSERT_TRUE(dangling) << dangling.error();
  EXPECT_EQ(*dangling, skills / "Dangling");
}

TEST(Ready, AnswersCanonicalPathsAndRefusesWhatLeavesThePackage) {
  TempDir skills;
  // The entry lies one level down so that "directory" can be told from the package root: the
  // answer names the folder holding SKILL.md. The leading blank and newline must come back
  // untouched in the instructions.
  cached(skills / "S", "s", "z", "dir/SKILL.md", " \n# Body\n");
  auto answer = skills::ready(skills / "S", true);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(common::json::write(answer->to_json()),
            common::json::write(
                boost::json::object{{"archive_entry", "dir/SKILL.md"},
                                    {"directory", (skills / "S/package/dir").string()},
                                    {"entry", (skills / "S/package/dir/SKILL.md").string()},
                                    {"instructions", " \n# Body\n"},
                                    {"ready", true}}));
  // The second argument decides whether the text is handed out; without it the answer has no
  // instructions.
  EXPECT_FALSE(skills::ready(skills / "S", false)->instructions);

  write_file(skills / "outside.md", "# outside\n");
  // Seen from S/package this leads to the outside.md just written, which exists. The refusal
  // therefore comes from leaving the package, not from a missing file.
  write_file(skills / "S/entry.json", R"("../../outside.md")");
  EXPECT_EQ(skills::ready(skills / "S", false).error(), skills::kBadEntryPath);
  // The path stays inside the package but names a directory, which is no valid entry either.
  write_file(skills / "S/entry.json", R"("dir")");
  EXPECT_EQ(skills::ready(skills / "S", false).error(), skills::kBadEntryPath);
  // A path that is well formed but has no file behind it passes on the system's text, not the bad
  // entry error.
  write_file(skills / "S/entry.json", R"("dir/missing.md")");
  EXPECT_EQ(skills::ready(skills / "S", false).error(), "No such file or directory (os error 2)");
  // The JSON string lacks its closing quote, so the marker cannot be parsed. Only the failure is
  // checked, not its wording.
  write_file(skills / "S/entry.json", R"("dir/SKILL.md)");
  EXPECT_FALSE(skills::ready(skills / "S", false));
  // The marker is made valid again first, so the blank SKILL.md is the one thing left to refuse.
  write_file(skills / "S/entry.json", R"("dir/SKILL.md")");
  write_file(skills / "S/package/dir/SKILL.md", " \n\t");
  EXPECT_EQ(skills::ready(skills / "S", true).error(), skills::kEmptySkill);
}

TEST(RemoveCache, MarkersDecideAndOddOnesNeverMatch) {
  TempDir root;
  const auto skills = root / "skills";
  EXPECT_EQ(*skills::remove_cache(skills, "a"), 0u);  // no skills directory yet
  cached(skills / "A", "a");
  cached(skills / "A-a", "a");
  cached(skills / "B", "b");
  // One character above the accepted length of an id, as the last check on the same length shows;
  // such a marker matches nothing.
  write_file(skills / "Big/skill_id", std::string(129, 'a'));
  fs::create_directories(skills / "Linked");
  write_file(skills / "elsewhere", "a");
  // The text behind the link is exactly "a", yet a marker that is a link does not count, and its
  // folder stays.
  fs::create_symlink(skills / "elsewhere", skills / "Linked/skill_id");
  fs::create_directory_symlink(skills / "A", skills / "LinkToA");
  write_file(skills::owner_directory(skills, "conn") / "t1/skill_id", "a");
  write_file(skills::owner_directory(skills, "conn") / "t2/skill_id", "b");
  // The three are A, A-a and the transfer t1: the search covers an owner's transfer folders as
  // well as the cache folders.
  EXPECT_EQ(*skills::remove_cache(skills, "a"), 3u);
  const auto transfers = skills::owner_directory(skills, "conn");
  for (const auto& gone : {skills / "A", skills / "A-a", transfers / "t1"})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  for (const auto& kept :
       {skills / "B/skill_id", skills / "Big/skill_id", skills / "Linked/skill_id",
        skills / "LinkToA", skills / "elsewhere", transfers / "t2/skill_id"}) {
    // The status of the link itself is asked for. LinkToA points nowhere once A is gone, and a
    // check that follows links would report it as missing.
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  }
  // An empty id is refused before it could match anything; the upper bound is 128, since 129
  // fails.
  EXPECT_EQ(skills::remove_cache(skills, "").error(), skills::kBadSkillId);
  EXPECT_EQ(skills::remove_cache(skills, std::string(129, 'a')).error(), skills::kBadSkillId);

  // The target was removed above, so the error is about the link itself and does not depend on
  // what it points to.
  auto listed = skills::cache_directories(skills / "LinkToA");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), skills::kLinkedCache);
}

TEST(Legacy, AFolderNamedByTheArchiveMovesToTheCacheFolder) {
  TempDir skills;
  // In the older layout the folder name is the SHA-256 of the archive's id, in hex, so it can be
  // found from that id alone.
  const auto legacy = skills / common::sha256_hex("zip-9");
  cached(legacy, "old-id", "zip-9");
  ASSERT_TRUE(skills::move_legacy(skills.path(), skills / "Name", "zip-9", "new-id"));
  EXPECT_FALSE(fs::exists(legacy));
  // The move also rewrites the marker, from "old-id" to the id given in the call.
  EXPECT_EQ(read_file(skills / "Name/skill_id"), "new-id");
  // With the cache folder there already nothing moves.
  cached(legacy, "old-id", "zip-9");
  // Finding nothing to move is a success, and the older folder is left as it was.
  ASSERT_TRUE(skills::move_legacy(skills.path(), skills / "Name", "zip-9", "new-id"));
  EXPECT_TRUE(fs::exists(legacy));
  fs::remove_all(legacy);
  fs::create_directories(skills / "real");
  fs::create_directory_symlink(skills / "real", legacy);
  // "Other" is free, so the older folder being a link is what stops the move.
  EXPECT_EQ(skills::move_legacy(skills.path(), skills / "Other", "zip-9", "id").error(),
            skills::kLinkedCache);
}

// A replaced version goes aside only while its successor moves in; a start puts it back when
// the successor never took the name and removes it otherwise. Links and files that merely carry
// the prefix are left alone.
TEST(Replace, TheOldVersionStaysInReachUntilTheNewOneIsIn) {
  TempDir skills;
  cached(skills / "Report", "alpha", "z1");
  cached(skills / "incoming", "alpha", "z2");
  // A leftover aside folder must not block the replacement: a directory cannot be renamed onto one
  // that has contents.
  write_file(skills / ".quorvane-old-Report/stale", "left by a run that died");
  ASSERT_TRUE(skills::replace_folder(skills / "Report", skills / "incoming"));
  EXPECT_EQ(read_file(skills / "Report/zip_fid"), "z2");
  // The full listing proves that both the aside folder, stale file included, and "incoming" are
  // gone.
  EXPECT_EQ(tree(skills.path()),
            (std::set<std::string>{"Report", "Report/entry.json", "Report/package",
                                   "Report/package/SKILL.md", "Report/skill_id", "Report/zip_fid"}));

  // A successor that cannot move in: the old version is back under its name.
  EXPECT_FALSE(skills::replace_folder(skills / "Report", skills / "missing"));
  EXPECT_EQ(read_file(skills / "Report/zip_fid"), "z2");
  EXPECT_FALSE(fs::exists(skills / ".quorvane-old-Report"));

  // Killed between the two renames: the aside folder is the only copy, and comes back.
  cached(skills / ".quorvane-old-Solo", "beta", "z1");
  // Killed after the second: the successor stays, the aside folder goes.
  cached(skills / ".quorvane-old-Report", "alpha", "z1");
  fs::create_directories(skills / "elsewhere/kept");
  fs::create_directory_symlink("elsewhere", skills / ".quorvane-old-Linked");
  write_file(skills / ".quorvane-old-File", "a file");
  // The two settled are Solo, put back, and the aside copy of Report, removed. The link and the
  // plain file are not counted.
  EXPECT_EQ(skills::settle_replaced(skills.path()), 2u);
  EXPECT_EQ(read_file(skills / "Solo/zip_fid"), "z1");
  EXPECT_EQ(read_file(skills / "Report/zip_fid"), "z2");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(skills.path())) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{".quorvane-old-File", ".quorvane-old-Linked", "Report",
                                          "Solo", "elsewhere"}));
  // Deleting through the link would have emptied its target, so the target's contents are checked
  // too.
  EXPECT_TRUE(fs::exists(skills / "elsewhere/kept"));
}

TEST(Codec, Uuids) {
  // Upper-case digits are read, but formatting gives lower case.
  const auto hyphenated = skills::parse_uuid("67E55044-10b1-426f-9247-bb680e5fe0c8");
  ASSERT_TRUE(hyphenated);
  EXPECT_EQ(skills::format_uuid(*hyphenated), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  for (const std::string same :
       {"67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto parsed = skills::parse_uuid(same);
    ASSERT_TRUE(parsed) << same;
    EXPECT_EQ(*parsed, *hyphenated) << same;
  }
  // In turn: empty, too short, a digit that is not hex, a hyphen one place late although the digit
  // count is right, a hyphen in place of the last digit, and a brace that is not closed.
  for (const std::string bad :
       {"", "67e55044", "67e55044-10b1-426f-9247-bb680e5fe0cg",
        "67e55044-10b1-426f-9247b-b680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c-",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto parsed = skills::parse_uuid(bad);
    EXPECT_FALSE(parsed) << bad;
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
}

TEST(Codec, StandardPaddedBase64) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // No value means refusal. "QR==" and "QUJ=" fail because the bits left over before the padding
  // are not zero: R is 010001, of which the last four bits are unused, whereas Q is 010000.
  // Missing or misplaced padding, white space and the URL alphabet are refused as well.
  const std::vector<Case> cases = {
      {"", std::string()},      {"QQ==", "A"},
      {"QUI=", "AB"},           {"QUJD", "ABC"},
      {"+/+/", "\xfb\xff\xbf"}, {"QQ", std::nullopt},
      {"QR==", std::nullopt},   {"QUJ=", std::nullopt},
      {"Q===", std::nullopt},   {"QQ=A", std::nullopt},
      {"QU I", std::nullopt},   {"QUJD\n", std::nullopt},
      {"-_-_", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = skills::decode_base64(c.text);
    EXPECT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
    if (decoded && c.bytes) {
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
    }
  }
}

}  // namespace
