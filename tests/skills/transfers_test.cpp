// Uploads over a real bridge connection on 127.0.0.1: probe, chunks in order and out of it, the
// size edges, cancel, skill_remove during an upload, a connection that closes mid-transfer;
// and a job that outlives its connection's teardown.
#include "skills/transfers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <thread>

#include "../support/ws_client.hpp"
#include "bridge/ports.hpp"
#include "bridge/state.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "skills/cache.hpp"
#include "skills/port.hpp"
#include "support.hpp"
#include "zip_builder.hpp"

namespace {

using namespace skills_test;
using namespace std::chrono_literals;
using boost::json::object;
using boost::json::value;

// Sends skill requests through a bridge server and checks both the replies and the files left in a
// temporary skills folder. The Uploads fixture starts the server, upload and chunk build the
// parameters, a client sends them, and result flattens each reply to one string: the error text,
// or else the result as JSON. An upload is probed first, then fed chunks whose offsets must
// continue the bytes already received, and ends with a final chunk, a cancel, a removal of the
// skill or the loss of its connection. The last two tests call the skills functions directly,
// without a server.
std::string result(const value& reply) {
  if (!reply.is_object()) return "no reply";
  if (const auto* error = reply.as_object().if_contains("error"))
    return std::string(error->as_string());
  return common::json::write(reply.at("result"));
}

// googletest builds a new fixture object for each test, so each one gets its own folder and its
// own server.
class Uploads : public testing::Test {
 protected:

  Uploads() {
    // The local copy lets the lambda capture the path by value instead of `this`, so the callback
    // does not depend on the fixture's lifetime.
    auto skills_dir = skills_ = dir_ / "skills";
    app_ = std::make_shared<skills::Dependencies>(skills::Dependencies{
        .skills_directory = [skills_dir]() -> common::Result<fs::path> { return skills_dir; }});
    auto ports = std::make_shared<bridge::Ports>();
    ports->skills = skills::make_port(app_);
    state_.set_ports(ports);
    // Port 0 lets the system pick a free port, which connect() reads back from bound_port(). A
    // constructor cannot use ASSERT, so the status is kept and each test checks it first.
    started_ = bridge::start(state_, 0);
  }

  std::unique_ptr<test_support::WsClient> connect() {
    auto client = std::make_unique<test_support::WsClient>(state_.bound_port());
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(client->hello(), R"({"type":"ready","version":1})");
    return client;
  }

  static object upload(const std::string& transfer, const std::string& action,
                       const std::string& skill = "skill-1", const std::string& zip_fid = "zip-1") {
    return object{{"action", action},
                  {"directory_name", "Report"},
                  {"skill_id", skill},
                  {"transfer", transfer},
                  {"zip_fid", zip_fid}};
  }
  // The offset is a JSON value and not an integer, so that a test can also send 0.0 or -1. It
  // counts bytes of the decoded archive, not base64 characters.
  static object chunk(const std::string& transfer, value offset, const std::string& data,
                      bool final = false, const std::string& skill = "skill-1",
                      const std::string& zip_fid = "zip-1") {
    auto params = upload(transfer, "chunk", skill, zip_fid);
    params["offset"] = offset;
    params["data"] = data;
    params["final"] = final;
    return params;
  }

  // The owner folders left in the upload area.
  std::set<std::string> owners() const { return tree(skills_ / ".transfers"); }

  // Declared first and therefore destroyed last: the server state goes before the folder it works
  // in is deleted.
  TempDir dir_;
  fs::path skills_;
  std::shared_ptr<skills::Dependencies> app_;
  bridge::BridgeState state_;
  common::Status started_;
};

// kT1 and kT2 spell the same UUID; kT3 and kT4 are two others, written without hyphens and as a
// urn.
const std::string kT1 = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f1";
const std::string kT2 = "{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1}";
const std::string kT3 = "2f1e2d3c4b5a49788695a4b3c2d1e0f1";
const std::string kT4 = "urn:uuid:3f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f1";

// The big entry is stored, not deflated, so the archive exceeds 300000 bytes and can be cut in two
// at 200001. It also lies outside Report/, while SKILL.md lies inside, so the entry is found one
// folder down.
std::string archive() {
  ZipEntry big = ZipEntry::file("assets/data.bin", std::string(300000, 'd'));
  return zip({ZipEntry::file("Report/SKILL.md", "# Report\nWrite reports.\n"), big,
              ZipEntry::file("Report/run.sh", "#!/bin/sh\n", 0100755)});
}

TEST_F(Uploads, ProbeChunksInOrderAndTheFinishedSkill) {
  ASSERT_TRUE(started_) << started_.error();
  auto client = connect();
  const std::string zip_bytes = archive();
  // The first part covers bytes 0 to 200000, so 200001 is the only offset at which the rest fits.
  const std::string first = zip_bytes.substr(0, 200001);
  const std::string rest = zip_bytes.substr(first.size());

  EXPECT_EQ(result(client->ask("skill_prepare", upload(kT1, "probe"))), R"({"ready":false})");
  EXPECT_EQ(result(client->ask("skill_prepare", chunk(kT1, 0, common::base64_encode(first)))),
            R"({"ready":false})");
  // A chunk at offset 0 does not overwrite an archive already begun. The repeat fails and leaves
  // the received bytes alone, as the final chunk at 200001 shows.
  EXPECT_EQ(result(client->ask("skill_prepare", chunk(kT1, 0, common::base64_encode(first)))),
            "File exists (os error 17)");
  // Offset 10 would overlap the received bytes and 200002 would leave a gap of one byte; both get
  // the same error.
  EXPECT_EQ(result(client->ask("skill_prepare", chunk(kT1, 10, common::base64_encode(rest)))),
            skills::kOffsetMismatch);
  EXPECT_EQ(result(client->ask("skill_prepare", chunk(kT1, 200002, common::base64_encode(rest)))),
            skills::kOffsetMismatch);
  // Another textual form of the same UUID names the same upload; another skill may not use it.
  EXPECT_EQ(result(client->ask("skill_prepare", upload(kT2, "probe", "skill-2"))),
            skills::kVersionMismatch);
  // "0.0" and "-1" are no offsets.
  EXPECT_EQ(result(client->ask("skill_prepare", chunk(kT1, 0.0, "QQ=="))), skills::kBadOffset);
  EXPECT_EQ(result(client->ask("skill_prepare", chunk(kT1, -1, "QQ=="))), skills::kBadOffset);

  // The upload begun as kT1 is finished as kT2, so the server must compare UUIDs by value and not
  // by their text.
  const auto done =
      client->ask("skill_prepare", chunk(kT2, 200001, common::base64_encode(rest), true));
  ASSERT_TRUE(done.is_object() && done.as_object().contains("result")) << done;
  // Resolved only now, since canonical fails on a path that does not exist.
  const auto cache = fs::canonical(skills_ / "Report");
  EXPECT_EQ(common::json::write(done.at("result")),
            common::json::write(object{{"archive_entry", "Report/SKILL.md"},
                                       {"directory", (cache / "package/Report").string()},
                                       {"entry", (cache / "package/Report/SKILL.md").string()},
                                       {"instructions", "# Report\nWrite reports.\n"},
                                       {"ready", true}}));
  // These files beside package/ record which upload and skill the folder came from; the archive
  // itself is not kept.
  EXPECT_EQ(read_file(cache / "zip_fid"), "zip-1");
  EXPECT_EQ(read_file(cache / "skill_id"), "skill-1");
  EXPECT_EQ(read_file(cache / "directory_name"), "Report");
  EXPECT_EQ(read_file(cache / "entry.json"), R"("Report/SKILL.md")");
  EXPECT_FALSE(fs::exists(cache / "skill.zip"));
  // The archive declares 0755: the owner's execute bit survives, the bits for group and others do
  // not.
  EXPECT_EQ(mode_of(cache / "package/Report/run.sh"), 0700u);
  // The owner folder itself may stay while the connection is open. A slash in a relative path
  // would mean something is still inside it.
  for (const auto& path : owners())
    EXPECT_EQ(path.find('/'), std::string::npos) << path;  // no transfer folder left

  // Finished: the upload is no more; the next probe finds the skill.
  EXPECT_EQ(result(client->ask("skill_prepare", chunk(kT1, 0, "QQ=="))), skills::kCancelled);
  // A fresh transfer id with the same skill and zip_fid is ready at the probe, with no chunk sent.
  // Such an answer leaves out the instructions that the final chunk's answer carries.
  const auto probed = client->ask("skill_prepare", upload(kT3, "probe"));
  ASSERT_TRUE(probed.is_object() && probed.as_object().contains("result")) << probed;
  EXPECT_FALSE(probed.at("result").as_object().contains("instructions"));
  EXPECT_EQ(probed.at("result").at("ready"), value(true));
}

TEST_F(Uploads, ChunkAndArchiveLimitsAndCancel) {
  ASSERT_TRUE(started_) << started_.error();
  auto client = connect();
  EXPECT_EQ(result(client->ask("skill_prepare", upload(kT1, "probe"))), R"({"ready":false})");
  // Four base64 characters carry three bytes, so 786432 characters decode to 589824 bytes, which
  // is the next valid offset below.
  std::string largest;
  for (int i = 0; i < 786432 / 4; ++i) largest += "AAAA";
  ASSERT_EQ(largest.size(), 786432u);
  EXPECT_EQ(result(client->ask("skill_prepare", chunk(kT1, 0, largest))), R"({"ready":false})");
  EXPECT_EQ(result(client->ask("skill_prepare", chunk(kT1, 589824, largest + "A"))),
            skills::kChunkTooLarge);
  // A chunk with no data member gets the same error as one that is too long.
  auto no_data = chunk(kT1, 589824, "");
  no_data.erase("data");
  EXPECT_EQ(result(client->ask("skill_prepare", no_data)), skills::kChunkTooLarge);
  // "QQ" lacks its padding. Only the first 14 characters are compared, the length of "invalid
  // base64".
  EXPECT_EQ(result(client->ask("skill_prepare", chunk(kT1, 589824, "QQ"))).substr(0, 14),
            "invalid base64");
  // 64 MiB in all is allowed (then the offset is checked against the bytes received), a byte more
  // is not.
  EXPECT_EQ(result(client->ask("skill_prepare", chunk(kT1, (64 << 20) - 3, "AAAA"))),
            skills::kOffsetMismatch);
  // "AAAA" decodes to 3 bytes. From 67108861 it ends exactly at 67108864, the limit; from 67108862
  // it ends one byte past it.
  EXPECT_EQ(result(client->ask("skill_prepare", chunk(kT1, (64 << 20) - 2, "AAAA"))),
            skills::kArchiveTooLarge);
  ASSERT_EQ(owners().size(), 6u);  // owner, transfer, its three markers and skill.zip
  // The set is sorted and the owner folder is a prefix of the other paths, so it comes first. The
  // size shows that the refused chunks wrote nothing.
  EXPECT_EQ(fs::file_size(skills_ / ".transfers" / *owners().begin() /
                          "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f1/skill.zip"),
            589824u);

  // Cancel: the folder goes, later chunks are refused; a cancel with a bad name cancels nothing
  // in the folder (the flag is set all the same).
  const auto transfer_folder = skills::owner_directory(skills_, "x").parent_path();
  // The owner "x" serves only to obtain the parent that all owner folders share.
  std::size_t before = tree(transfer_folder).size();
  auto bad_cancel = upload(kT1, "cancel");
  bad_cancel["directory_name"] = ".bad";
  EXPECT_EQ(result(client->ask("skill_prepare", bad_cancel)), skills::kBadDirectoryName);
  EXPECT_EQ(tree(transfer_folder).size(), before);
  // The flag set by the malformed cancel does not block this one, which does the removal.
  EXPECT_EQ(result(client->ask("skill_prepare", upload(kT1, "cancel"))), R"({"cancelled":true})");
  for (const auto& path : tree(transfer_folder))
    EXPECT_EQ(path.find('/'), std::string::npos) << path;
  EXPECT_EQ(result(client->ask("skill_prepare", chunk(kT1, 0, "QQ=="))), skills::kCancelled);
  // A cancelled transfer is reported before the action is looked at: on a live upload an unknown
  // action gives kUnknownAction instead.
  EXPECT_EQ(result(client->ask("skill_prepare", upload(kT1, "other"))), skills::kCancelled);
  // A probe opens the cancelled id again, here in its other spelling.
  EXPECT_EQ(result(client->ask("skill_prepare", upload(kT2, "probe"))), R"({"ready":false})");
}

TEST_F(Uploads, UnknownActionsAndMalformedRequests) {
  ASSERT_TRUE(started_) << started_.error();
  auto client = connect();
  // Opens the transfer, so that the next error is about the action and not about a missing upload.
  EXPECT_EQ(result(client->ask("skill_prepare", upload(kT1, "probe"))), R"({"ready":false})");
  EXPECT_EQ(result(client->ask("skill_prepare", upload(kT1, "unpack"))), skills::kUnknownAction);
  auto no_fid = upload(kT1, "probe");
  no_fid["zip_fid"] = std::string(129, 'z');
  EXPECT_EQ(result(client->ask("skill_prepare", no_fid)), skills::kBadZipFid);
  // A missing transfer has its own error, while one that is present but no UUID gives a message
  // starting with "invalid".
  auto no_transfer = upload(kT1, "cancel");
  no_transfer.erase("transfer");
  EXPECT_EQ(result(client->ask("skill_prepare", no_transfer)), skills::kBadTransfer);
  EXPECT_EQ(result(client->ask("skill_prepare", upload("not-a-uuid", "cancel"))).substr(0, 7),
            "invalid");
  auto no_id = upload(kT1, "probe");
  no_id["skill_id"] = "";
  EXPECT_EQ(result(client->ask("skill_prepare", no_id)), skills::kBadSkillId);
  // A number is refused, not converted to the string "5".
  EXPECT_EQ(result(client->ask("skill_remove", object{{"skill_id", 5}})), "技能编号无效");
}

TEST_F(Uploads, RemovingASkillDuringItsUploadTakesTheUploadAndTheCache) {
  ASSERT_TRUE(started_) << started_.error();
  auto client = connect();
  const std::string zip_bytes = archive();
  ASSERT_EQ(result(client->ask("skill_prepare", upload(kT1, "probe"))), R"({"ready":false})");
  // The whole archive goes as one chunk that is both first and last, so version zip-1 is in place
  // before the next upload starts.
  ASSERT_NE(
      result(client->ask("skill_prepare", chunk(kT1, 0, common::base64_encode(zip_bytes), true)))
          .find("\"ready\":true"),
      std::string::npos);
  // A new version under the same name starts uploading.
  ASSERT_EQ(result(client->ask("skill_prepare", upload(kT3, "probe", "skill-1", "zip-2"))),
            R"({"ready":false})");
  ASSERT_EQ(result(client->ask("skill_prepare", chunk(kT3, 0, "QUJD", false, "skill-1", "zip-2"))),
            R"({"ready":false})");
  // The count covers both the running upload of zip-2 and the finished folder of zip-1.
  EXPECT_EQ(result(client->ask("skill_remove", object{{"skill_id", "skill-1"}})),
            R"({"removed":2})");
  EXPECT_FALSE(fs::exists(skills_ / "Report"));
  // "QUJD" decoded to 3 bytes, so offset 3 would have fitted; the refusal comes from the removal.
  EXPECT_EQ(result(client->ask("skill_prepare", chunk(kT3, 3, "QUJD", false, "skill-1", "zip-2"))),
            skills::kCancelled);
  // Removing a skill that is no longer there is a success with count 0, not an error.
  EXPECT_EQ(result(client->ask("skill_remove", object{{"skill_id", "skill-1"}})),
            R"({"removed":0})");
}

TEST_F(Uploads, ANewVersionReplacesTheOldFolderUnderTheSameName) {
  ASSERT_TRUE(started_) << started_.error();
  auto client = connect();
  // SKILL.md sits at the top of this archive, without a Report/ folder, and its text tells the
  // versions apart.
  auto version = [](const std::string& text) { return zip({ZipEntry::file("SKILL.md", text)}); };
  ASSERT_EQ(result(client->ask("skill_prepare", upload(kT1, "probe"))), R"({"ready":false})");
  ASSERT_NE(result(client->ask("skill_prepare",
                               chunk(kT1, 0, common::base64_encode(version("# one\n")), true)))
                .find("# one"),
            std::string::npos);
  ASSERT_EQ(result(client->ask("skill_prepare", upload(kT3, "probe", "skill-1", "zip-2"))),
            R"({"ready":false})");
  const auto answer =
      result(client->ask("skill_prepare", chunk(kT3, 0, common::base64_encode(version("# two\n")),
                                                true, "skill-1", "zip-2")));
  EXPECT_NE(answer.find("# two"), std::string::npos) << answer;
  EXPECT_EQ(read_file(skills_ / "Report/zip_fid"), "zip-2");
  // The same skill keeps the plain folder name; no second folder with the skill id appended
  // appears beside it.
  EXPECT_EQ(tree(skills_).count("Report-skill-1"), 0u);
}

TEST_F(Uploads, AConnectionThatClosesMidTransferLeavesNoOwnerFolder) {
  ASSERT_TRUE(started_) << started_.error();
  {
    auto client = connect();
    ASSERT_EQ(result(client->ask("skill_prepare", upload(kT1, "probe"))), R"({"ready":false})");
    ASSERT_EQ(result(client->ask("skill_prepare", chunk(kT1, 0, "QUJD"))), R"({"ready":false})");
    ASSERT_EQ(owners().size(),
              6u);  // owner, transfer, zip_fid, skill_id, directory_name, skill.zip
    // No cancel is sent, so the cleanup has to come from the server noticing the closed
    // connection.
    client->close_socket();
  }
  // The teardown runs on the server's own time, so this polls for up to 500 times 10 ms, about 5
  // seconds, before the check below decides.
  for (int i = 0; i < 500 && !owners().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(owners().empty());
  // Another connection may use the same transfer id afresh.
  auto other = connect();
  EXPECT_EQ(result(other->ask("skill_prepare", upload(kT1, "probe"))), R"({"ready":false})");
}

// A final chunk whose connection closes while it unpacks: the job fails, and removes the folder
// it wrote after the teardown had removed the owner folder.
TEST(UploadJobs, AJobOfAClosedConnectionRemovesWhatItWrote) {
  TempDir dir;
  const auto skills_ = dir / "skills";
  const auto app = std::make_shared<skills::Dependencies>(skills::Dependencies{
      .skills_directory = [skills_]() -> common::Result<fs::path> { return skills_; }});
  const auto upload = [](const std::string& transfer, const std::string& action) {
    return object{{"action", action},
                  {"directory_name", "Report"},
                  {"skill_id", "skill-1"},
                  {"transfer", transfer},
                  {"zip_fid", "zip-1"}};
  };
  // 40 MiB of one letter deflates to very little, so it fits in a single chunk yet takes long
  // enough to unpack for the test to step in.
  ZipEntry large = ZipEntry::file("large.bin", std::string(40u << 20, 'L'));
  large.deflate = true;
  const std::string bytes = zip({ZipEntry::file("SKILL.md", "# s\n"), large});
  const std::string owner = "closing-connection";
  auto alive = std::make_shared<std::atomic<bool>>(true);
  const auto probe = upload(kT4, "probe");
  // The transfer is registered before its flag is fetched, and the flag is then passed to both
  // prepare calls.
  ASSERT_TRUE(skills::register_transfer(owner, skills::read_step(probe)));
  const auto cancelled = skills::transfer_flag(owner, skills::read_step(probe));
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(skills::prepare(*app, owner, skills::read_step(probe), alive, cancelled, nullptr));
  // Stays empty until the job has stored its answer, so a job that never answered differs from one
  // that failed.
  std::optional<common::Result<skills::StepAnswer>> outcome;
  // The job needs its own thread because this one must close the connection while prepare is still
  // unpacking.
  std::thread job([&] {
    outcome = skills::prepare(
        *app, owner,
        skills::read_step([&] {
          auto params = upload(kT4, "chunk");
          params["offset"] = 0;
          params["data"] = common::base64_encode(bytes);
          params["final"] = true;
          return params;
        }()),
        alive, cancelled, nullptr);
  });
  const auto owner_folder = skills::owner_directory(skills_, owner);
  // The folder is named by the plain hyphenated form of the UUID, although kT4 is given as a urn.
  const auto unpacking = owner_folder / "3f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f1/package/large.bin";
  std::error_code ec;
  while (!fs::exists(unpacking, ec)) std::this_thread::sleep_for(1ms);
  // large.bin now exists, so the job is past its initial checks. The connection is marked dead
  // before the teardown starts, so the job can find out that its work is no longer wanted.
  alive->store(false);
  skills::stop_connection(*app, owner);
  // After the join, outcome can be read without a lock, and whatever the job wrote or removed is
  // final.
  job.join();
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error(), skills::kCancelled);
  EXPECT_FALSE(fs::exists(owner_folder));
  // The registry must have let go of the transfer too, not only the disk.
  EXPECT_FALSE(skills::skill_transfers().holds(owner, *skills::parse_uuid(kT4), "skill-1"));
}

TEST(ClearTransfers, EmptiesTheUploadAreaLeftByAnEarlierRun) {
  TempDir dir;
  // One unfinished upload and one finished skill, to show that only the first is swept.
  write_file(dir / "skills/.transfers/owner/transfer/skill.zip", "x");
  write_file(dir / "skills/Kept/skill_id", "k");
  const auto skills_dir = dir / "skills";
  skills::clear_transfers(skills::Dependencies{
      .skills_directory = [skills_dir]() -> common::Result<fs::path> { return skills_dir; }});
  // The .transfers folder itself is gone as well, not merely emptied.
  EXPECT_EQ(tree(skills_dir), (std::set<std::string>{"Kept", "Kept/skill_id"}));
}

}  // namespace
