// Whole-file reads and crash-safe whole-file replacement of the platform files this module reads
// and rewrites. Paths here are the ones opened (already under the platform root).
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace keyhooks {

using common::fail;
using common::Result;

// The whole file, or the system's error text ("No such file or directory").
Result<std::string, std::string> read_text_file(const std::string& path);

// A small platform file read on every read of its subindex (uptime, temperature): kept open and
// read from its start with one pread, which makes procfs and sysfs produce it anew. A file
// replaced since it was opened (another file at the path, as a test tree or an update leaves it)
// is opened again. Safe to use from several threads.
class KeptFile {
 public:
  explicit KeptFile(std::string path) : path_(std::move(path)) {}
  ~KeptFile();
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  // The first bytes of the file, as many as `out` holds, or the system's error text.
  Result<std::string_view, std::string> read(std::span<char> out);

 private:
  std::mutex mutex_;
  const std::string path_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// The number in a file holding one 32-bit float (white space around it allowed), or the read's
// error text, or "failed to parse file as f32".
Result<float, std::string> read_f32_file(const std::string& path);

// Parses a whole text as a 32-bit float, as read_f32_file does after trimming.
std::optional<float> parse_f32(std::string_view text) noexcept;
// The float of a file's text (white space around it allowed), or "failed to parse file as f32".
Result<float, std::string> f32_of_file_text(std::string_view text);

// Whether the path's metadata can be read.
bool path_exists(const std::string& path) noexcept;

// Replaces the file at `path` by `contents` so that a crash or a failure at any point leaves
// either the old file or the new one, never a mix: a temporary file in the same directory is
// written, flushed to the device, given the old file's mode and owner (`new_mode` when there is
// no old file) and renamed over the old one, and the directory is flushed. On failure the
// temporary file is removed and the text says which step failed and why.
Result<void, std::string> replace_file(const std::string& path, std::string_view contents,
                                       mode_t new_mode);

}  // namespace keyhooks
