// Whole-file reads and crash-safe whole-file replacement of the platform files this module reads
// and rewrites. Paths here are the ones opened (already under the platform root).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "odstore/result.hpp"

namespace keyhooks {

using odstore::fail;
using odstore::Result;

// The whole file, or the system's error text ("No such file or directory").
Result<std::string, std::string> read_text_file(const std::string& path);

// The number in a file holding one 32-bit float (white space around it allowed), or the read's
// error text, or "failed to parse file as f32".
Result<float, std::string> read_f32_file(const std::string& path);

// Parses a whole text as a 32-bit float, as read_f32_file does after trimming.
std::optional<float> parse_f32(std::string_view text) noexcept;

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
