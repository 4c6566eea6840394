// Replies out of the server's byte stream, read straight into the reader's own buffer. The flat
// replies (bulk strings, statuses, errors, integers, nil), which are nearly all the daemons get,
// are parsed in place; an array is first scanned until all of its bytes are there, then handed
// whole to hiredis's RESP parser, which builds its Reply tree (no hiredis reply objects in
// between). One reader per link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/redis/connection.hpp"

struct redisReader;

namespace redis {

class ReplyReader {
 public:
  enum class Status { Ready, Incomplete, Failed };

  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Room for at least `size` more bytes; the bytes received there count once committed.
  std::span<char> prepare(std::size_t size);
  void commit(std::size_t size) { end_ += size; }

  // Ready: the next complete reply was stored in `out`. Incomplete: more bytes are needed.
  // Failed: the stream is not valid RESP; error() says why and the reader stays failed.
  Status next(Reply& out);
  std::string_view error() const { return error_; }

 private:
  Status fail(std::string text);
  Status next_array(Reply& out);

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // the first byte not parsed yet
  std::size_t end_ = 0;    // the end of the bytes received
  // An array whose bytes are not all there yet: where its scan stopped (from begin_), and how
  // many of its elements, nested ones included, are still to come (0: no array being scanned).
  std::size_t scan_at_ = 0;
  std::uint64_t scan_left_ = 0;
  redisReader* reader_;
  Reply root_;  // the array hiredis is building
  std::string error_;
  bool failed_ = false;
};

}  // namespace redis
