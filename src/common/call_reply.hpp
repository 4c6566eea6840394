// The reply of a command a module calls in process (RedisModule_Call), freed on every path.
#pragma once

#include <optional>
#include <string_view>

#include "redismodule.h"

// A reply of a command called in process, freed on every path.
class CallReply {
 public:
  explicit CallReply(RedisModuleCallReply* reply) noexcept : reply_(reply) {}
  ~CallReply() {
    if (reply_) RedisModule_FreeCallReply(reply_);
  }
  CallReply(const CallReply&) = delete;
  CallReply& operator=(const CallReply&) = delete;

  int type() const noexcept {
    return reply_ ? RedisModule_CallReplyType(reply_) : REDISMODULE_REPLY_UNKNOWN;
  }
  // The call ran and did not answer an error.
  bool succeeded() const noexcept {
    return reply_ && type() != REDISMODULE_REPLY_ERROR && type() != REDISMODULE_REPLY_UNKNOWN;
  }
  // The bytes of a bulk-string reply.
  std::optional<std::string_view> string() const noexcept {
    return text_of(REDISMODULE_REPLY_STRING);
  }
  // The text of an error reply.
  std::optional<std::string_view> error() const noexcept {
    return text_of(REDISMODULE_REPLY_ERROR);
  }

 private:
  std::optional<std::string_view> text_of(int wanted) const noexcept {
    if (type() != wanted) return std::nullopt;
    std::size_t len = 0;
    const char* p = RedisModule_CallReplyStringPtr(reply_, &len);
    return std::string_view(p, len);
  }

  RedisModuleCallReply* reply_;
};
