/*
 * Reads platform files whole or with one positioned read, parses float text, and replaces files
 * through a temporary file and a rename. Fd closes a descriptor on every return path of
 * read_text_file and replace_file. write_all loops until partial writes add up to the whole text.
 * KeptFile keeps one descriptor under its mutex and compares the path's device and inode at each
 * read, so it notices a replaced file. read_f32_file chains read_text_file, trim and parse_f32,
 * and turns each failure into error text.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "dotted.hpp"

namespace keyhooks {

namespace {

// The system's message for an errno value, which ends every failure text of this file.
std::string error_text(int error) {
  return std::strerror(error);
}

// Owns one descriptor and closes it on destruction unless it is negative, so a failed open (-1) is
// never closed.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  // Closes now, reporting the close's own failure.
  int close() noexcept {
    const int result = ::close(fd_);
    // Marks the descriptor closed so the destructor does not close the same number again, whatever
    // close returned.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// Keeps writing until every byte is out: a short write drops the bytes already written and retries
// with the rest, EINTR retries, and any other error returns false with errno left as write set it.
bool write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::string, std::string> read_text_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(error_text(errno));
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error_text(errno));
    }
    // A read of 0 at end of file appends nothing and ends the loop through the short-read test
    // below; a file of exactly 4096 bytes costs a second read that returns 0.
    text.append(buffer, static_cast<std::size_t>(n));
    // A file (regular, sysfs or procfs) reads short only at its end: the small files read on
    // every status read cost one read call, not two.
    if (static_cast<std::size_t>(n) < sizeof buffer) break;
  }
  return text;
}

KeptFile::~KeptFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string_view, std::string> KeptFile::read(std::span<char> out) {
  // The mutex covers both the reopen and the pread, so fd_, device_ and inode_ always change
  // together.
  std::lock_guard lock(mutex_);
  struct stat now;
  // stat on the path, not fstat on the descriptor: if another file now sits at the path, its
  // device or inode differs from the opened one's, and that file is opened instead.
  if (::stat(path_.c_str(), &now) != 0) return fail(error_text(errno));
  if (fd_ < 0 || now.st_dev != device_ || now.st_ino != inode_) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return fail(error_text(errno));
    struct stat opened;
    if (::fstat(fd_, &opened) != 0) return fail(error_text(errno));
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
  }
  ssize_t n = 0;
  do {
    // Offset 0 on every call, so no seek is needed and the result starts at the file's first byte;
    // bytes past out.size() are not read.
    n = ::pread(fd_, out.data(), out.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(error_text(errno));
  // The view points into the caller's buffer and is valid only as long as that buffer is.
  return std::string_view(out.data(), static_cast<std::size_t>(n));
}

std::optional<float> parse_f32(std::string_view text) noexcept {
  // from_chars rejects a leading '+', so it is dropped first; "+" alone then becomes empty and
  // fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "1.5x" stops at 'x' and fails.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<float, std::string> f32_of_file_text(std::string_view text) {
  const auto value = parse_f32(trim(text));
  if (!value) return fail(std::string("failed to parse file as f32"));
  return *value;
}

Result<float, std::string> read_f32_file(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return fail(std::move(text).error());
  return f32_of_file_text(*text);
}

bool path_exists(const std::string& path) noexcept {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<void, std::string> replace_file(const std::string& path, std::string_view contents,
                                       mode_t new_mode) {
  // Splits the path into directory and name: "a/b" gives "a" and "b", "/b" gives "/" and "b", and
  // "b" gives "." and "b".
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  struct stat old;
  const bool had_file = ::stat(path.c_str(), &old) == 0;
  // Only a missing file counts as no old file; any other stat failure stops before anything is
  // created.
  if (!had_file && errno != ENOENT) return fail("stat " + path + ": " + error_text(errno));

  // The temporary file lies in the same directory, so the rename stays within one file system;
  // mkostemp replaces the six X's.
  std::string temp = dir + "/." + base + ".XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail("create temporary file in " + dir + ": " + error_text(errno));

  // The text is formatted from errno before unlink runs, which may change errno, so it names the
  // failing step's own error.
  const auto give_up = [&](std::string step) {
    const std::string text = step + ": " + error_text(errno);
    ::unlink(temp.c_str());
    return fail(text);
  };
  if (!write_all(fd.get(), contents)) return give_up("write " + temp);
  // Only the permission bits (07777) of the old mode are copied; the file type bits are dropped.
  if (::fchmod(fd.get(), had_file ? (old.st_mode & 07777) : new_mode) != 0)
    return give_up("chmod " + temp);
  if (had_file) {
    struct stat now;
    if (::fstat(fd.get(), &now) != 0) return give_up("stat " + temp);
    // chown runs only when the owner or group differ, so a process that may not chown still
    // succeeds when they already match.
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
      return give_up("chown " + temp);
  }
  if (::fsync(fd.get()) != 0) return give_up("fsync " + temp);
  // A failing close can report a write error, so it is checked before the rename makes the file
  // visible.
  if (fd.close() != 0) return give_up("close " + temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) return give_up("rename " + temp);

  // The rename is durable once the directory is. The new file is in place whatever happens
  // here, so a failing flush of the directory does not turn the replacement into a failure.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) (void)::fsync(dir_fd.get());
  return {};
}

}  // namespace keyhooks
