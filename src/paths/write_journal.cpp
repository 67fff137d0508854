/*
 * Keeps one process-wide journal folder descriptor and writes through it one entry file per write
 * in flight. start() and start_in_background() publish the descriptor in g_journal, stop() clears
 * it, and Entry::begin() takes a shared copy, so a write in flight keeps its folder open. An Entry
 * holds its state in record_ and appends the whole record at each step: the temporary is named and
 * then made, the backup named and then made, expect() fills in the new content, and backup_ready()
 * flushes before the target changes. How the Entry ends decides whether its file is unlinked, kept
 * or set aside.
 */
#include "paths/write_journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "paths/file_bytes.hpp"
#include "paths/journal_identity.hpp"
#include "paths/journal_rule.hpp"

namespace paths::write_journal {
namespace {

using common::Fd;
namespace fs = std::filesystem;

std::mutex g_mutex;
std::shared_ptr<const Fd> g_journal;
// A replay of start_in_background() runs: every write and settle waits for its end.
std::atomic<bool> g_replaying = false;
std::condition_variable g_replayed;

// The first load spares the usual caller the mutex. It locks g_mutex itself, which is not
// recursive, so callers must not hold it.
void wait_for_replay() {
  if (!g_replaying.load(std::memory_order_acquire)) return;
  std::unique_lock lock(g_mutex);
  g_replayed.wait(lock, [] { return !g_replaying.load(std::memory_order_acquire); });
}

std::shared_ptr<const Fd> journal() {
  wait_for_replay();
  std::lock_guard lock(g_mutex);
  return g_journal;
}

// The thread of a background replay. Made when the first one starts, so it is destroyed, and its
// replay waited for, before the journal's tables (made before main()) at the process's exit.
struct Replayer {
  std::thread thread;
  ~Replayer() {
    if (thread.joinable()) thread.join();
  }
};

Replayer& replayer() {
  static Replayer instance;
  return instance;
}

// Only an interrupted call is repeated; any other error ends the loop with its text.
common::Status sync_fd(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return common::fail(common::last_os_error());
  }
  return {};
}

std::string entry_name() {
  const std::string unique = files::temporary_name("");
  // ".<marker><16 digits>.tmp" → "<16 digits>.write"
  const auto digits = unique.substr(1 + files::kTemporaryMarker.size(), 16);
  return digits + std::string(kEntrySuffix);
}

// Owner and mode are checked on the open descriptor, so they concern the very folder that is
// returned, whatever the path names by then. An existing folder is accepted, and one with mode
// 0755 is narrowed to 0700. The owner is compared first, because a privileged process could
// otherwise change the mode of another user's folder.
common::Result<Fd> open_private_folder(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return common::fail(common::err(ec));
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return common::fail(common::last_os_error());
  Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return common::fail(common::last_os_error());
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return common::fail(common::last_os_error());
  if (st.st_uid != ::geteuid()) return common::fail(common::os_error(EPERM));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0)
    return common::fail(common::last_os_error());
  return folder;
}

// What a write made, as it made it.
void made_of(Record::Made& made, int fd) {
  struct stat st {};
  // On failure `made` keeps its value, which name_temporary() and name_backup() have reset for the
  // new name.
  if (::fstat(fd, &st) != 0) return;
  made = {true, st.st_dev, st.st_ino, st.st_uid};
}

}  // namespace

common::Result<Replayed> start(const fs::path& folder) {
  auto opened = open_private_folder(folder);
  if (!opened) return common::fail(opened.error());
  // Replayed before the folder is published, so no write can add an entry to it through g_journal
  // meanwhile.
  const Replayed done = replay_journal(opened->get(), true);
  auto shared = std::make_shared<const Fd>(std::move(*opened));
  std::lock_guard lock(g_mutex);
  g_journal = std::move(shared);
  return done;
}

common::Status start_in_background(const fs::path& folder) {
  auto opened = open_private_folder(folder);
  if (!opened) return common::fail(opened.error());
  auto shared = std::make_shared<const Fd>(std::move(*opened));
  Replayer& replay = replayer();
  // Assigning to a std::thread that is still joinable ends the process, so an earlier replay is
  // joined first. This happens without g_mutex, which that replay needs in order to finish.
  if (replay.thread.joinable()) replay.thread.join();
  {
    std::lock_guard lock(g_mutex);
    // Raised before the thread exists: a short replay could otherwise clear the flag first, and
    // later waiters would sleep forever.
    g_replaying.store(true, std::memory_order_release);
    g_journal = shared;
  }
  const auto finish = [] {
    {
      // Clearing the flag under the mutex keeps a waiter from missing the notification between
      // testing it and going to sleep.
      std::lock_guard lock(g_mutex);
      g_replaying.store(false, std::memory_order_release);
    }
    g_replayed.notify_all();
  };
  try {
    // The thread holds its own share of the descriptor, so replacing or clearing g_journal does
    // not close the folder under it.
    replay.thread = std::thread([shared, finish] {
      (void)replay_journal(shared->get(), true);
      finish();
    });
  } catch (const std::system_error&) {
    // Without a thread the replay runs here: later writes still come after it.
    (void)replay_journal(shared->get(), true);
    finish();
  }
  return {};
}

void stop() {
  wait_for_replay();
  {
    std::lock_guard lock(g_mutex);
    g_journal.reset();
  }
  forget_waiting();
}

common::Status before_write(const struct stat& target) {
  wait_for_replay();
  if (!any_waiting()) return {};
  const auto journal_folder = journal();
  if (!journal_folder) return {};
  return retire(journal_folder->get(), id_of(target));
}

Replayed settle_waiting(const fs::path& folder) {
  Replayed done;
  const auto journal_folder = journal();
  if (!journal_folder) return done;
  // A link as the last component is followed here, unlike in replay(). A folder that cannot be
  // opened settles nothing and reports no error.
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root) settle_beneath(journal_folder->get(), root.get(), done);
  return done;
}

Replayed replay(const fs::path& folder) {
  Fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return {};
  return replay_journal(opened.get(), false);
}

common::Result<Entry> Entry::begin(int dir, std::string_view target, std::string_view temporary) {
  Entry entry;
  entry.journal_ = journal();
  if (!entry.journal_) return entry;
  struct stat st {};
  if (::fstat(dir, &st) != 0) return common::fail(common::last_os_error());
  Record& r = entry.record_;
  auto path = path_of(dir);
  if (!path) return common::fail(path.error());
  r.folder = std::move(*path);
  r.folder_dev = st.st_dev;
  r.folder_ino = st.st_ino;
  r.target = target;
  r.temporary = temporary;
  // Only a name already taken leads to another try, with at most nine names (attempts 0 to 8); any
  // other error fails at once.
  for (int attempt = 0;; ++attempt) {
    entry.name_ = entry_name();
    Fd file(::openat(entry.journal_->get(), entry.name_.c_str(),
                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file) {
      entry.file_ = std::move(file);
      break;
    }
    if (errno != EEXIST || attempt == 8) return common::fail(common::last_os_error());
  }
  common::Status written = ::flock(entry.file_.get(), LOCK_EX) == 0
                               ? entry.append()
                               : common::fail(common::last_os_error());
  if (!written) {
    const std::string error = written.error();
    (void)::unlinkat(entry.journal_->get(), entry.name_.c_str(), 0);
    // With file_ empty the destructor does not unlink the name a second time.
    entry.file_.reset();
    return common::fail(error);
  }
  return entry;
}

// An open file_ means the entry is still this object's to remove. The name goes before the members
// are destroyed, so the lock is held until it is gone.
Entry::~Entry() {
  if (!file_) return;
  (void)::unlinkat(journal_->get(), name_.c_str(), 0);
}

void Entry::keep() {
  file_.reset();
}

void Entry::wait() {
  if (!file_) return;
  (void)set_aside(journal_->get(), name_, record_);
  file_.reset();
}

// Each record carries the full state, not a change. written_ advances only on success: after a
// 200-byte record, a second one that fails partway is cut back to 200, and the next append starts
// there.
common::Status Entry::append() {
  const std::string text = record_.serialize();
  const auto at = static_cast<off_t>(written_);
  if (auto appended = common::write_all_at(file_.get(), text, at); !appended) {
    // What part of it was written goes: the next record follows the last whole one.
    (void)!::ftruncate(file_.get(), at);
    return appended;
  }
  written_ += text.size();
  return {};
}

common::Status Entry::name_temporary(std::string_view name) {
  if (!file_ || name == record_.temporary) return {};
  record_.temporary = name;
  // The identity belonged to the previous temporary and must not be read as that of the new name.
  record_.temporary_made = {};
  return append();
}

common::Status Entry::made_temporary(int fd) {
  if (!file_) return {};
  made_of(record_.temporary_made, fd);
  return append();
}

common::Status Entry::made_backup(int fd) {
  if (!file_) return {};
  made_of(record_.backup_made, fd);
  return append();
}

common::Status Entry::name_backup(std::string_view name, bool in_journal,
                                  const struct stat& target) {
  if (!file_) return {};
  record_.backup_place = in_journal ? Record::Place::kInJournal : Record::Place::kBeside;
  record_.backup = name;
  record_.backup_made = {};
  record_.target_dev = target.st_dev;
  record_.target_ino = target.st_ino;
  return append();
}

// Changes only the record in memory. It reaches the file with the next append(), so it must be
// called before backup_ready().
void Entry::expect(std::string_view bytes, std::uint64_t old_size) {
  if (!file_) return;
  record_.expected = true;
  record_.old_size = old_size;
  record_.new_size = bytes.size();
  record_.digests = expected_digests(bytes, old_size);
}

common::Status Entry::backup_ready() {
  if (!file_) return {};
  record_.ready = true;
  if (auto written = append(); !written) return written;
  if (auto synced = sync_fd(file_.get()); !synced) return synced;
  // Flushing the entry's data does not make its name durable; that takes a flush of the folder
  // holding it.
  while (::fsync(journal_->get()) != 0) {
    if (errno != EINTR) return common::fail(common::last_os_error());
  }
  return {};
}

}  // namespace paths::write_journal
