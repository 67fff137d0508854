/*
 * Hands out a single permit in arrival order, and unpacks a skill's zip archive into a folder
 * while watching for cancellation. A waiting coroutine queues in the slot until the previous
 * permit's last copy is dropped and the slot passes to it. extract() drives libzip, which pulls
 * the archive's bytes back through source_callback() and Reader, so the Budget they share can stop
 * the work in the middle of a read. extract() blocks and sleeps on its thread and does not itself
 * check that a permit is held.
 */
#include "skills/extraction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "common/runtime.hpp"
#include "common/utf8.hpp"
#include "skills/cache.hpp"

namespace skills {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// ---- the slot --------------------------------------------------------------------------

struct ExtractionSlot::Waiter {
  // Room for one message lets release() ring before the waiter has begun to listen. The bell only
  // wakes; `granted` decides.
  explicit Waiter(asio::any_io_executor ex) : bell(std::move(ex), 1) {}
  bool granted = false;  // under the slot's mutex
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
};

// The pointer owns nothing: its deleter calls release() when the last copy goes. The slot must
// therefore outlive its permits, and this may be called only by whoever has just been given the
// slot.
std::shared_ptr<void> ExtractionSlot::permit() {
  return std::shared_ptr<void>(static_cast<void*>(this), [this](void*) { release(); });
}

void ExtractionSlot::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      held_ = false;
      return;
    }
    // On a handover `held_` stays true, so a newcomer in acquire() cannot slip in between this
    // release and the waiter's waking.
    next = queue_.front();
    queue_.pop_front();
    next->granted = true;
  }
  // Rung after the mutex is let go. A bell that cannot be sent does no harm, as the waiter also
  // looks at `granted` each time its timer runs out.
  next->bell.try_send(boost::system::error_code{});
}

// A grant can arrive while the waiter is giving up. It is then out of the queue and owns the slot,
// so it must pass it on, or the slot would stay held for good. release() takes the mutex itself
// and so runs after the block.
void ExtractionSlot::leave(const std::shared_ptr<Waiter>& waiter) {
  bool pass_on = false;
  {
    std::lock_guard lock(mutex_);
    if (waiter->granted) {
      pass_on = true;
    } else {
      std::erase(queue_, waiter);
    }
  }
  if (pass_on) release();
}

bool ExtractionSlot::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t ExtractionSlot::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

asio::awaitable<common::Result<std::shared_ptr<void>>> ExtractionSlot::acquire(Flag alive,
                                                                               Flag cancelled) {
  if (!alive->load()) co_return common::fail(std::string(kCancelled));
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex);
  {
    std::lock_guard lock(mutex_);
    // The slot is marked free only when the queue is empty, so whoever finds it held joins at the
    // back and is served in turn.
    if (!held_ && queue_.empty()) {
      held_ = true;
      co_return permit();
    }
    queue_.push_back(waiter);
  }
  // Leaves the queue however the wait ends, unless it ends with the permit.
  struct Leave {
    ExtractionSlot* slot;
    std::shared_ptr<Waiter> waiter;
    bool armed = true;
    ~Leave() {
      // Runs on an early return, on an exception and also when the suspended coroutine is
      // destroyed.
      if (armed) slot->leave(waiter);
    }
  } leave{this, waiter};
  auto granted = [&] {
    std::lock_guard lock(mutex_);
    return waiter->granted;
  };
  asio::steady_timer timer(ex);
  for (;;) {
    // Looked at before the grant: a waiter that is both granted and cancelled fails here, and
    // `leave` hands the slot to the next one.
    if (cancelled->load()) co_return common::fail(std::string(kCancelled));
    if (granted()) {
      // From here the permit carries the duty to release; left armed, `leave` would release the
      // slot a second time.
      leave.armed = false;
      co_return permit();
    }
    timer.expires_after(kSlotPoll);
    // Whichever finishes first, bell or timer, ends the wait and cancels the other. as_tuple turns
    // errors into values, so the outcome can be ignored and `granted` read again.
    co_await common::runtime::on_one_strand(
        waiter->bell.async_receive(asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (granted()) {
      leave.armed = false;
      co_return permit();
    }
    // Tested after the grant, so a permit that came with this wake-up is still returned; the next
    // round looks at `cancelled`.
    if (!alive->load()) co_return common::fail(std::string(kCancelled));
  }
}

ExtractionSlot& extraction_slot() {
  // Never destroyed: jobs of closing connections may still release their permit while the
  // process exits.
  static auto* const slot = new ExtractionSlot;
  return *slot;
}

asio::awaitable<common::Result<std::shared_ptr<void>>> extraction_permit(Flag alive,
                                                                         Flag cancelled) {
  return extraction_slot().acquire(std::move(alive), std::move(cancelled));
}

// ---- unpacking -------------------------------------------------------------------------

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
// The file-type bits of a Unix mode and the two types admitted; a symbolic link (0120000) matches
// neither and is refused in extract().
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kDirectory = 0040000;
constexpr std::uint32_t kRegular = 0100000;

// The cancellation and throttling state of one extraction, shared by the unpacking and its
// archive reader on one thread.
struct Budget {
  // Both flags are references into the caller and must outlive the extraction.
  const std::atomic<bool>& alive;
  const std::atomic<bool>& cancelled;
  std::chrono::milliseconds pause;
  Clock::time_point last_pause = Clock::now();
  // Set once a checkpoint has failed: every later failure is the cancellation.
  bool stopped = false;

  // Sticky: once a flag has stopped the work, setting it back does not resume it.
  bool flags_ok() {
    if (!alive.load() || cancelled.load()) stopped = true;
    return !stopped;
  }

  // Works for `pause`, then sleeps for as long: with 20 ms the thread is busy about half the time.
  // The clock restarts after the sleep, and the flags are read again because they may have changed
  // meanwhile. A pause of zero turns the throttling off.
  bool checkpoint() {
    if (!flags_ok()) return false;
    if (pause.count() > 0 && Clock::now() - last_pause >= pause) {
      std::this_thread::sleep_for(pause);
      last_pause = Clock::now();
      return flags_ok();
    }
    return true;
  }
};

// The archive file behind an 8 KiB read buffer, with a checkpoint before every read and seek.
class Reader {
 public:
  // The descriptor is borrowed; extract() keeps it open for the reader's whole life.
  Reader(Budget& budget, int fd, std::uint64_t size) : budget_(budget), fd_(fd), size_(size) {
    zip_error_init(&error_);
    buffer_.resize(kReadBuffer);
  }
  ~Reader() { zip_error_fini(&error_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Returns the bytes delivered, 0 at the end, or -1 with the error stored. The count can be
  // short: with 8192 bytes buffered from offset 0 and the position at 8190, a request for 10
  // yields 2, and the next call refills.
  std::int64_t read(void* data, std::uint64_t length) {
    if (!budget_.checkpoint()) return cancelled();
    auto* out = static_cast<char*>(data);
    if (pos_ >= size_ || length == 0) return 0;
    if (pos_ >= buffer_at_ && pos_ < buffer_at_ + buffer_length_) {
      const auto from = static_cast<std::size_t>(pos_ - buffer_at_);
      const auto n = std::min<std::uint64_t>(length, buffer_length_ - from);
      std::memcpy(out, buffer_.data() + from, n);
      pos_ += n;
      return static_cast<std::int64_t>(n);
    }
    // A request at least as large as the buffer goes straight to the caller's memory, saving a
    // copy.
    if (length >= buffer_.size()) {
      const auto n = pread_all(out, length, pos_);
      if (n > 0) pos_ += static_cast<std::uint64_t>(n);
      return n;
    }
    const auto filled = pread_all(buffer_.data(), buffer_.size(), pos_);
    if (filled < 0) return filled;
    buffer_at_ = pos_;
    buffer_length_ = static_cast<std::size_t>(filled);
    const auto n = std::min<std::uint64_t>(length, buffer_length_);
    std::memcpy(out, buffer_.data(), n);
    pos_ += n;
    return static_cast<std::int64_t>(n);
  }

  // Accepts an offset past the end; the next read() then returns 0. The buffer is dropped, so that
  // read goes to the file.
  bool seek(std::uint64_t offset) {
    if (!budget_.checkpoint()) {
      cancelled();
      return false;
    }
    pos_ = offset;
    buffer_length_ = 0;
    return true;
  }

  // Reads exactly `length` bytes at `offset`; false on a short file or an error.
  bool read_at(std::uint64_t offset, char* out, std::size_t length) {
    // Moves the same position libzip reads from and asks for, so it must not cut into an entry
    // being read; names_with_nul() is done before the first entry is opened.
    if (!seek(offset)) return false;
    while (length > 0) {
      const auto n = read(out, length);
      if (n <= 0) return false;
      out += n;
      length -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::uint64_t position() const { return pos_; }
  std::uint64_t size() const { return size_; }
  zip_error_t* error() { return &error_; }

 private:
  // libzip sees an ordinary read error; `stopped` in the Budget tells extract() what really ended
  // the work.
  std::int64_t cancelled() {
    zip_error_set(&error_, ZIP_ER_READ, ECANCELED);
    return -1;
  }

  // One successful pread, which may be short; only EINTR repeats it. The descriptor's own offset
  // is neither used nor moved.
  std::int64_t pread_all(char* out, std::uint64_t length, std::uint64_t at) {
    for (;;) {
      const ssize_t n = ::pread(fd_, out, static_cast<std::size_t>(length), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        zip_error_set(&error_, ZIP_ER_READ, errno);
        return -1;
      }
      return n;
    }
  }

  Budget& budget_;
  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::vector<char> buffer_;
  std::uint64_t buffer_at_ = 0;
  std::size_t buffer_length_ = 0;
  zip_error_t error_;
};

// Speaks libzip's source protocol with the Reader as its state. A -1 makes libzip fetch the reason
// with ZIP_SOURCE_ERROR, so the failing branches leave it in the reader's error.
zip_int64_t source_callback(void* state, void* data, zip_uint64_t length,
                            zip_source_cmd_t command) {
  auto* reader = static_cast<Reader*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      return reader->seek(0) ? 0 : -1;
    case ZIP_SOURCE_READ:
      return reader->read(data, length);
    case ZIP_SOURCE_CLOSE:
    // Nothing to free: the Reader lives on extract()'s stack.
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, reader->error());
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = reader->size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(reader->error(), data, length);
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t offset = zip_source_seek_compute_offset(reader->position(), reader->size(),
                                                                data, length, reader->error());
      if (offset < 0) return -1;
      return reader->seek(static_cast<std::uint64_t>(offset)) ? 0 : -1;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(reader->position());
    // Only reading and seeking are announced, in line with the ZIP_RDONLY open.
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(reader->error(), ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Zip numbers are little-endian: bytes 34 12 (hexadecimal) give 0x1234. The casts keep a byte
// above 0x7F from being sign-extended where char is signed.
std::uint16_t u16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    static_cast<unsigned char>(p[1]) << 8);
}
std::uint32_t u32(const char* p) {
  return u16(p) | static_cast<std::uint32_t>(u16(p + 2)) << 16;
}
std::uint64_t u64(const char* p) {
  return u32(p) | static_cast<std::uint64_t>(u32(p + 4)) << 32;
}

// Whether each central-directory name holds a NUL byte, read from the raw records: the zip
// reader hands names out as C strings with NUL bytes already replaced. Tries the end records
// from the last one backwards and takes the first whose directory has `count` entries.
std::optional<std::vector<bool>> names_with_nul(Reader& reader, std::uint64_t count) {
  const std::uint64_t size = reader.size();
  // The end record has 22 fixed bytes and a comment of at most 65535, so it must begin within this
  // tail.
  const std::uint64_t tail_length = std::min<std::uint64_t>(size, 22 + 65535);
  std::string tail(tail_length, '\0');
  if (!reader.read_at(size - tail_length, tail.data(), tail.size())) return std::nullopt;
  // Starts at the last place where 22 bytes still fit: offset 78 in a 100-byte tail. A shorter
  // tail gives no round.
  for (std::size_t at = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; at-- > 0;) {
    if (tail.compare(at, 4, "PK\x05\x06") != 0) continue;
    const char* end = tail.data() + at;
    std::uint64_t entries = u16(end + 10);
    std::uint64_t cd_size = u32(end + 12);
    std::uint64_t cd_offset = u32(end + 16);
    const std::uint64_t end_at = size - tail_length + at;
    // A field filled with ones refers to the Zip64 record, which the 20-byte locator just before
    // this end record points to.
    if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
      char locator[20];
      if (end_at < 20 || !reader.read_at(end_at - 20, locator, sizeof locator) ||
          std::string_view(locator, 4) != "PK\x06\x07") {
        continue;
      }
      char record[56];
      if (!reader.read_at(u64(locator + 8), record, sizeof record) ||
          std::string_view(record, 4) != "PK\x06\x06") {
        continue;
      }
      entries = u64(record + 32);
      cd_size = u64(record + 40);
      cd_offset = u64(record + 48);
    }
    // Subtracting instead of adding cannot overflow, and it bounds the allocation below by the
    // file's size. A mismatch may just mean the signature occurred inside a comment, so the search
    // goes on.
    if (entries != count || cd_offset > size || cd_size > size - cd_offset) continue;
    std::string directory(static_cast<std::size_t>(cd_size), '\0');
    if (!reader.read_at(cd_offset, directory.data(), directory.size())) continue;
    std::vector<bool> nul;
    nul.reserve(static_cast<std::size_t>(count));
    std::size_t pos = 0;
    while (nul.size() < count && pos + 46 <= directory.size() &&
           directory.compare(pos, 4, "PK\x01\x02") == 0) {
      const char* header = directory.data() + pos;
      const std::size_t name_length = u16(header + 28);
      // 46 fixed bytes, then name, extra field and comment: an 8-byte name alone makes 54. The
      // length is checked before the name is searched.
      const std::size_t record = 46 + name_length + u16(header + 30) + u16(header + 32);
      if (pos + record > directory.size()) break;
      nul.push_back(std::memchr(header + 46, '\0', name_length) != nullptr);
      pos += record;
    }
    if (nul.size() == count) return nul;
  }
  return std::nullopt;
}

struct EntryKind {
  std::optional<std::uint32_t> mode;
  std::uint32_t type = 0;  // 0: none
};

// Zero attributes or another host system tell nothing, so the entry passes without mode or type.
// Unix keeps its mode in the upper 16 bits: 0x81ED0000 is 0100755, a regular executable file. For
// DOS a mode is made up from the directory and read-only bits; the read-only mask also strips the
// type, turning 0100664 into 0444.
EntryKind entry_kind(std::uint8_t host, std::uint32_t attributes) {
  if (attributes == 0) return {};
  if (host == ZIP_OPSYS_UNIX) {
    const std::uint32_t mode = attributes >> 16;
    return {mode, mode & kTypeMask};
  }
  if (host == ZIP_OPSYS_DOS) {
    const std::uint32_t mode = (attributes & 0x10) != 0 ? 040775 : 0100664;
    if ((attributes & 0x01) != 0) return {mode & 0555, 0};
    return {mode, mode & kTypeMask};
  }
  return {};
}

// The plain components of an entry name, or nothing when the name is not admitted.
std::optional<std::vector<std::string_view>> plain_components(std::string_view name) {
  // The explicit length 3 brings the NUL into the searched set; a plain literal would end before
  // it.
  if (name.empty() || name.front() == '/' ||
      name.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  bool first = true;
  // Running up to and including the size gives a final empty part after a trailing slash, which is
  // skipped. "a//./b/" yields a and b, while a leading "." or a ".." anywhere refuses the name.
  // The parts are views into `name`.
  for (std::size_t at = 0; at <= name.size();) {
    const auto slash = std::min(name.find('/', at), name.size());
    const auto part = name.substr(at, slash - at);
    if (part == "..") return std::nullopt;
    if (first && part == ".") return std::nullopt;
    first = false;
    if (!part.empty() && part != ".") parts.push_back(part);
    at = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Discards instead of closing, since a read-only archive has nothing to write back.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

common::Result<std::string> read_utf8(const fs::path& file) {
  common::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return common::fail(common::last_os_error());
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail(common::last_os_error());
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Checked on the whole text, because a character may straddle two blocks.
  if (!common::utf8::valid(text)) return common::fail(std::string(kNotUtf8));
  return text;
}

}  // namespace

// Opens the archive, matches the raw names, then checks and writes the entries one by one.
// `target` must exist, as a top-level file creates no parent. On failure the files already written
// stay there for the caller to clear.
common::Result<Extracted> extract(common::Fd archive, const fs::path& target,
                                  const std::atomic<bool>& alive,
                                  const std::atomic<bool>& cancelled,
                                  const ExtractOptions& options) {
  Budget budget{alive, cancelled, options.pause};
  const auto stopped_or = [&budget](std::string text) {
    return common::fail(budget.stopped ? std::string(kCancelled) : std::move(text));
  };
  struct stat st {};
  if (::fstat(archive.get(), &st) != 0) return common::fail(common::last_os_error());
  // Declared before `zip`, so it is destroyed after it: libzip holds a pointer to the reader until
  // the archive is discarded.
  Reader reader(budget, archive.get(), static_cast<std::uint64_t>(st.st_size));

  if (!budget.checkpoint()) return common::fail(std::string(kCancelled));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(source_callback, &reader, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return stopped_or(std::move(text));
  }
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!zip) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    // Only a successful open hands the source to the archive; after a failed one it must be freed
    // here.
    zip_source_free(source);
    return stopped_or(std::move(text));
  }
  zip_error_fini(&error);
  if (!budget.checkpoint()) return common::fail(std::string(kCancelled));

  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count <= 0) return common::fail(std::string(kNoSkill));
  if (static_cast<std::uint64_t>(count) > options.max_entries)
    return common::fail(std::string(kTooManyEntries));
  const auto nul = names_with_nul(reader, static_cast<std::uint64_t>(count));
  if (!nul) return stopped_or(std::string(kIllegalEntry));

  std::vector<char> block(kCopyBlock);
  std::uint64_t total = 0;
  std::optional<std::string> skill_entry;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    if (!budget.checkpoint()) return common::fail(std::string(kCancelled));
    std::unique_ptr<zip_file_t, FileCloser> entry(zip_fopen_index(zip.get(), index, 0));
    if (!entry) return stopped_or(zip_strerror(zip.get()));
    const char* decoded = zip_get_name(zip.get(), index, ZIP_FL_ENC_GUESS);
    if (decoded == nullptr) return stopped_or(zip_strerror(zip.get()));
    const std::string_view name(decoded);
    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip.get(), index, 0, &host, &attributes) != 0) {
      return stopped_or(zip_strerror(zip.get()));
    }
    const EntryKind kind = entry_kind(host, attributes);
    const auto parts = plain_components(name);
    // Decided before any path is created. Type 0 means unknown and is let through.
    if (!parts || (*nul)[index] ||
        (kind.type != 0 && kind.type != kDirectory && kind.type != kRegular)) {
      return common::fail(std::string(kIllegalEntry));
    }
    const fs::path output = target / joined(*parts);
    std::error_code ec;
    // The trailing slash alone makes a directory, whatever the attributes say. One that already
    // exists is no error.
    if (name.back() == '/') {
      fs::create_directories(output, ec);
      if (ec) return common::fail(common::err(ec));
      continue;
    }

    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(zip.get(), index, 0, &stat) != 0) return stopped_or(zip_strerror(zip.get()));
    const std::uint64_t declared = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;
    // The first test keeps the sum from wrapping: `total` never exceeds the limit, so adding a
    // value within it stays small.
    if (declared > kMaxUnpacked || total + declared > kMaxUnpacked) {
      return common::fail(std::string(kUnpackedTooLarge));
    }
    total += declared;
    // An archive need not list its folders, so parents are made on demand.
    if (parts->size() > 1) {
      fs::create_directories(output.parent_path(), ec);
      if (ec) return common::fail(common::err(ec));
    }
    // O_EXCL makes a repeated path fail instead of overwriting: "a/b" and "a//b" both become a/b,
    // and the second ends the extraction.
    common::Fd out(
        ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return common::fail(common::last_os_error());

    std::uint64_t written = 0;
    std::uint64_t left = kMaxUnpacked + 1;
    while (left > 0) {
      if (!budget.checkpoint()) return common::fail(std::string(kCancelled));
      const auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(block.size(), left));
      const zip_int64_t n = zip_fread(entry.get(), block.data(), want);
      // Comes before the test of `n`, so a read broken off by cancellation is reported as such and
      // not as a damaged archive.
      if (!budget.checkpoint()) return common::fail(std::string(kCancelled));
      if (n < 0) {
        // A stored entry that ends before its declared size is reported as an inconsistent
        // archive by the reader.
        if (zip_error_code_zip(zip_file_get_error(entry.get())) == ZIP_ER_INCONS &&
            written != declared) {
          return common::fail(std::string(kSizeMismatch));
        }
        return common::fail(zip_file_strerror(entry.get()));
      }
      // Reading on until 0, not just to the declared size, reveals surplus data and lets libzip
      // verify the checksum.
      if (n == 0) break;
      left -= static_cast<std::uint64_t>(n);
      written += static_cast<std::uint64_t>(n);
      // Tested before writing, so surplus bytes never reach the disk.
      if (written > declared) return common::fail(std::string(kSizeMismatch));
      if (auto ok = common::write_all(out.get(), std::string_view(block.data(), static_cast<std::size_t>(n))); !ok)
        return common::fail(ok.error());
    }
    if (written != declared) return common::fail(std::string(kSizeMismatch));
    // Only the execute bits count: 0100755 becomes 0700 whatever the mask, and 0100644 leaves the
    // mode from open() alone.
    if (kind.mode && (*kind.mode & 0111) != 0 && ::fchmod(out.get(), 0700) != 0) {
      return common::fail(common::last_os_error());
    }
    // Matches at any depth and in this exact case; a directory of that name has already been
    // skipped above.
    if (parts->back() == "SKILL.md") {
      if (skill_entry) return common::fail(std::string(kSecondSkill));
      skill_entry = joined(*parts);
    }
    // Closed by hand because a delayed write error may surface only here.
    if (out.close() != 0) return common::fail(common::last_os_error());
  }
  if (!skill_entry) return common::fail(std::string(kNoSkill));
  // Read back only after every entry has succeeded, so a fault elsewhere in the archive is
  // reported first.
  auto text = read_utf8(target / *skill_entry);
  if (!text) return common::fail(text.error());
  if (common::utf8::trim(*text).empty()) return common::fail(std::string(kEmptySkill));
  return Extracted{std::move(*skill_entry), std::move(*text)};
}

}  // namespace skills
