#include "common/redis/reply_reader.hpp"

#include <hiredis/read.h>

#include <new>
#include <utility>

namespace redis {

namespace {

// hiredis hands every value to one of these with its place in the tree: the root is the reader's
// own Reply (privdata), any other value is an element of its parent array, created in place.
// None returns null (hiredis would take that for a failed allocation); the tree is owned by the
// ReplyReader, so there is nothing to free.
Reply& place(const redisReadTask* task) {
  if (task->parent == nullptr) return *static_cast<Reply*>(task->privdata);
  return static_cast<Reply*>(task->parent->obj)->elements[static_cast<std::size_t>(task->idx)];
}

Reply& reset(const redisReadTask* task, Reply::Type type) {
  Reply& r = place(task);
  r.type = type;
  r.str.clear();
  r.integer = 0;
  r.elements.clear();
  return r;
}

void* create_string(const redisReadTask* task, char* data, std::size_t size) {
  Reply::Type type = Reply::Type::String;
  if (task->type == REDIS_REPLY_STATUS) type = Reply::Type::Status;
  if (task->type == REDIS_REPLY_ERROR) type = Reply::Type::Error;
  Reply& r = reset(task, type);
  r.str.assign(data, size);
  return &r;
}

void* create_array(const redisReadTask* task, int size) {
  Reply& r = reset(task, Reply::Type::Array);
  r.elements.resize(static_cast<std::size_t>(size));
  return &r;
}

void* create_integer(const redisReadTask* task, long long value) {
  Reply& r = reset(task, Reply::Type::Integer);
  r.integer = value;
  return &r;
}

void* create_nil(const redisReadTask* task) {
  return &reset(task, Reply::Type::Nil);
}

void free_object(void*) {}

redisReplyObjectFunctions functions{create_string, create_array, create_integer, create_nil,
                                    free_object};

}  // namespace

ReplyReader::ReplyReader() : reader_(redisReaderCreateWithFunctions(&functions)) {
  if (reader_ == nullptr) throw std::bad_alloc();
  reader_->privdata = &root_;
}

ReplyReader::~ReplyReader() {
  redisReaderFree(reader_);
}

bool ReplyReader::feed(const char* data, std::size_t size) {
  return redisReaderFeed(reader_, data, size) == REDIS_OK;
}

ReplyReader::Status ReplyReader::next(Reply& out) {
  void* reply = nullptr;
  if (redisReaderGetReply(reader_, &reply) != REDIS_OK) return Status::Failed;
  if (reply == nullptr) return Status::Incomplete;
  out = std::move(root_);
  return Status::Ready;
}

std::string_view ReplyReader::error() const {
  return reader_->errstr;
}

}  // namespace redis
