// Stand-ins for the installer's outside world: an HTTPS server on 127.0.0.1 answering fixed
// paths (the release indexes, the download sources, a package index), and the archives and
// wheels it serves.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../support/http_server.hpp"
#include "../support/tls_identity.hpp"
#include "common/crypto.hpp"

namespace installer_test {

namespace fs = std::filesystem;

// One answer of the stand-in.
struct Answer {
  // The two raw forms in serve, cut_after and no_length, write a fixed 200 head, so status and
  // headers count only when neither is set.
  int status = 200;
  std::string body;
  // Whole header lines, each ending in "\r\n", as PackageIndex::publish passes them.
  std::string headers;
  // Sends the head with the whole body's length, then only this many bytes, and closes.
  std::optional<std::size_t> cut_after;
  // Sends no Content-Length: the body ends when the connection closes.
  bool no_length = false;
  // Holds the answer until the flag is set.
  const std::atomic<bool>* hold = nullptr;
};

// An HTTPS server whose certificate a test authority signs; unknown paths answer 404.
class StandIn {
 public:
  StandIn()
      : server_([this](const test_support::HttpServer::Request& request,
                       test_support::HttpServer::Reply& reply) { serve(request, reply); },
                authority_.issue()) {}

  // Replaces the path's earlier answer entirely. A request that has already copied the old one
  // still finishes with it.
  void set(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  void set(const std::string& path, std::string body) {
    set(path, Answer{.body = std::move(body)});
  }
  // Later requests for the path get the 404; removing an unknown path does nothing.
  void remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    answers_.erase(path);
  }

  std::string url(const std::string& path) const { return server_.url(path); }
  std::string ca_pem() const { return authority_.cert_pem(); }
  std::vector<test_support::HttpServer::Request> requests() const { return server_.requests(); }

 private:
  void serve(const test_support::HttpServer::Request& request,
             test_support::HttpServer::Reply& reply) {
    // The answer is copied out under the lock and sent after its release, so a held or slow reply
    // does not block set, remove or other requests.
    std::optional<Answer> answer;
    {
      std::lock_guard lock(mutex_);
      // The match is exact: "/simple/demo" does not find an answer stored at "/simple/demo/".
      if (auto it = answers_.find(request.target); it != answers_.end()) answer = it->second;
    }
    if (!answer) {
      reply.answer(404, "not here");
      return;
    }
    // Waits before the form is chosen, so a hold applies to all three. Only the pointer is stored,
    // so the flag must outlive every request that may use it.
    if (answer->hold != nullptr) reply.hold(*answer->hold, std::chrono::seconds(60));
    // Tested before no_length, so it wins when both are set. A value of 0 still counts as set and
    // sends the head alone.
    if (answer->cut_after) {
      reply.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer->body.size()) +
                 "\r\nConnection: close\r\n\r\n");
      // With a 1000-byte body and cut_after 300, the head promises 1000 bytes and 300 follow.
      // substr clamps, so a value above the body's size sends the whole body.
      reply.send(std::string_view(answer->body).substr(0, *answer->cut_after));
      return;
    }
    if (answer->no_length) {
      reply.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      reply.send(answer->body);
      return;
    }
    reply.answer(answer->status, answer->body, answer->headers);
  }

  // Declared before server_ because members are built in declaration order and server_'s
  // initializer calls authority_.issue().
  test_support::TestAuthority authority_;
  test_support::HttpServer server_;
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
};

// ---- archives -------------------------------------------------------------------------------

// Writes a gzip-compressed tar archive (fast compression) into a string.
class TarWriter {
 public:
  // Filter, option and format must all be set before the open. From then on libarchive hands its
  // output to append, which gets the address of out_ as its user pointer.
  TarWriter() : a_(archive_write_new()) {
    archive_write_add_filter_gzip(a_);
    archive_write_set_filter_option(a_, "gzip", "compression-level", "1");
    archive_write_set_format_pax_restricted(a_);
    archive_write_open(a_, &out_, nullptr, &TarWriter::append, nullptr);
  }
  // Freeing an unfinished archive closes it first, which can still call append; out_ is alive here
  // because members are destroyed after this body.
  ~TarWriter() { archive_write_free(a_); }
  // A copy would free the same handle twice, and its callback would still write into the first
  // object's out_.
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  void folder(const std::string& path) { header(path, AE_IFDIR, 0755, 0); }
  void file(const std::string& path, std::string_view data, int mode = 0644) {
    header(path, AE_IFREG, mode, data.size());
    archive_write_data(a_, data.data(), data.size());
  }
  // Builds its own entry because header has no parameter for a link target. The target is stored
  // as given and need not exist.
  void symlink(const std::string& path, const std::string& target) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_filetype(entry, AE_IFLNK);
    archive_entry_set_perm(entry, 0777);
    archive_entry_set_symlink(entry, target.c_str());
    archive_write_header(a_, entry);
    archive_entry_free(entry);
  }
  void device(const std::string& path) { header(path, AE_IFCHR, 0666, 0); }

  // A file of the disk, streamed, with its permission bits.
  void disk_file(const std::string& path, const fs::path& source) {
    // A tar header carries the size ahead of the data, so the file must not change size while it
    // is being streamed.
    const auto size = fs::file_size(source);
    const int mode = static_cast<int>(fs::status(source).permissions() & fs::perms::mask);
    header(path, AE_IFREG, mode, size);
    std::ifstream in(source, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    // The last read usually comes up short and sets the fail state, yet its bytes count. A 2.5 MiB
    // file gives 1, 1 and 0.5 MiB; one of exactly 1 MiB gives a second read of 0 bytes, which is
    // skipped.
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      if (in.gcount() > 0)
        archive_write_data(a_, buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
  }
  // A folder of the disk with everything in it; symbolic links stay links.
  void disk_tree(const std::string& path, const fs::path& source) {
    folder(path);
    for (const auto& entry : fs::directory_iterator(source)) {
      const std::string name = path + "/" + entry.path().filename().string();
      // Links are tested first because is_directory and is_regular_file follow them: a link to a
      // parent folder would otherwise recurse without end. Sockets, pipes and other kinds match no
      // branch and are left out.
      if (entry.is_symlink()) {
        symlink(name, fs::read_symlink(entry.path()).string());
      } else if (entry.is_directory()) {
        disk_tree(name, entry.path());
      } else if (entry.is_regular_file()) {
        disk_file(name, entry.path());
      }
    }
  }

  // Call once, after the last entry. Closing pushes the end-of-archive blocks and the remaining
  // gzip data through append, so it must come before out_ is moved away.
  std::string finish() {
    archive_write_close(a_);
    return std::move(out_);
  }

 private:
  // Returning n tells libarchive that the whole block was taken.
  static la_ssize_t append(archive*, void* user, const void* data, size_t n) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
  }
  void header(const std::string& path, unsigned type, int mode, std::uint64_t size) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_filetype(entry, type);
    archive_entry_set_perm(entry, mode);
    // Must equal the number of data bytes written after the header; folders and devices pass 0.
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    archive_entry_set_mtime(entry, 1700000000, 0);
    archive_write_header(a_, entry);
    archive_entry_free(entry);
  }

  archive* a_;
  std::string out_;
};

// ---- wheels ---------------------------------------------------------------------------------

// A pure-Python wheel of distribution `name` at `version` whose files are `files` (path →
// content), as pip installs it.
inline std::string wheel(const std::string& name, const std::string& version,
                         const std::map<std::string, std::string>& files) {
  const std::string info = name + "-" + version + ".dist-info/";
  // A copy, so the metadata files can join the caller's; an entry of theirs at the same path is
  // overwritten.
  std::map<std::string, std::string> all = files;
  all[info + "METADATA"] = "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n";
  all[info + "WHEEL"] =
      "Wheel-Version: 1.0\nGenerator: qvx-test\nRoot-Is-Purelib: true\nTag: py3-none-any\n";
  std::string record;
  for (const auto& [path, content] : all) {
    // RECORD takes the raw digest in URL-safe base64 without padding, not hex: 32 bytes encode to
    // 44 characters, and dropping the one "=" leaves 43.
    const auto digest = common::sha256(content);
    std::string b64 = common::base64_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    record += path + ",sha256=" + b64 + "," + std::to_string(content.size()) + "\n";
  }
  // RECORD cannot contain its own hash, so its line leaves hash and size empty. It joins the map
  // only after the loop, which keeps it from being listed twice.
  record += info + "RECORD,,\n";
  all[info + "RECORD"] = record;

  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* data, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [path, content] : all) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_entry_set_mtime(entry, 1700000000, 0);
    archive_write_header(a, entry);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory into out, so it has to happen before the return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A PEP 503 simple index on the stand-in: "<root>/<name>/" lists the name's files, each served
// below "/files/".
class PackageIndex {
 public:
  PackageIndex(StandIn& stand_in, std::string root) : stand_in_(stand_in), root_(std::move(root)) {}

  // Offers `file` (a wheel's file name) for the project `name`.
  void add(const std::string& name, const std::string& file, std::string bytes) {
    // The file is served before the page that links to it, so a client never sees a link that
    // answers 404. The bytes are copied because the hash still needs them.
    stand_in_.set("/files/" + file, bytes);
    listed_[name][file] = common::sha256_hex(bytes);
    publish(name);
  }
  // Replaces every file of `name` by `file`.
  void replace(const std::string& name, const std::string& file, std::string bytes) {
    // Clears only the listing; the old files still answer below "/files/" for a client that knows
    // their paths.
    listed_[name].clear();
    add(name, file, std::move(bytes));
  }
  std::string url() const { return stand_in_.url(root_); }

 private:
  void publish(const std::string& name) {
    std::string page = "<!DOCTYPE html><html><body>\n";
    for (const auto& [file, hash] : listed_[name]) {
      // The link starts at the host's root, so it does not depend on root_. pip checks the
      // download against the hash in the fragment.
      page += "<a href=\"/files/" + file + "#sha256=" + hash + "\">" + file + "</a><br/>\n";
    }
    page += "</body></html>\n";
    stand_in_.set(root_ + "/" + name + "/",
                  Answer{.body = page, .headers = "Content-Type: text/html\r\n"});
  }

  StandIn& stand_in_;
  std::string root_;
  // Project name to file name to hex SHA-256. It has no lock, so add and replace must not run at
  // the same time.
  std::map<std::string, std::map<std::string, std::string>> listed_;
};

}  // namespace installer_test
