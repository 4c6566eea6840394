// Replies out of the server's byte stream: hiredis's RESP parser, building Reply trees directly
// (no hiredis reply objects in between). One reader per link; bytes are fed as they arrive.
#pragma once

#include <cstddef>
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

  // Appends received bytes. False once the stream is known to be broken (see error()).
  bool feed(const char* data, std::size_t size);
  // Ready: the next complete reply was moved into `out`. Incomplete: more bytes are needed.
  // Failed: the stream is not valid RESP; error() says why and the reader stays failed.
  Status next(Reply& out);
  std::string_view error() const;

 private:
  redisReader* reader_;
  Reply root_;  // the reply being built
};

}  // namespace redis
