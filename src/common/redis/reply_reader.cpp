/*
 * Turns the bytes received on a link into Reply values. Callers fill the buffer through prepare()
 * and commit(), then call next() until it stops returning Ready; begin_ and end_ bound the
 * unparsed bytes. Flat replies are decoded in the buffer. An array is scanned first, with scan_at_
 * and scan_left_ carried across calls; once complete, its exact bytes go to a hiredis reader whose
 * callbacks build the tree in root_. A protocol fault sets failed_ for good.
 */
#include "common/redis/reply_reader.hpp"

#include <hiredis/read.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

namespace redis {

namespace {

// hiredis hands every value of an array to one of these with its place in the tree: the root is
// the reader's own Reply (privdata), any other value is an element of its parent array, created
// in place. None returns null (hiredis would take that for a failed allocation); the tree is
// owned by the ReplyReader, so there is nothing to free.
Reply& place(const redisReadTask* task) {
  if (task->parent == nullptr) return *static_cast<Reply*>(task->privdata);
  return static_cast<Reply*>(task->parent->obj)->elements[static_cast<std::size_t>(task->idx)];
}

// The Reply being filled may be the moved-from root_ of the previous array, whose string and
// vector are in an unspecified state, so every field is cleared first.
Reply& reset(const redisReadTask* task, Reply::Type type) {
  Reply& r = place(task);
  r.type = type;
  r.str.clear();
  r.integer = 0;
  r.elements.clear();
  return r;
}

// hiredis uses this one callback for bulk strings, statuses and errors; task->type tells them
// apart.
void* create_string(const redisReadTask* task, char* data, std::size_t size) {
  Reply::Type type = Reply::Type::String;
  if (task->type == REDIS_REPLY_STATUS) type = Reply::Type::Status;
  if (task->type == REDIS_REPLY_ERROR) type = Reply::Type::Error;
  Reply& r = reset(task, type);
  r.str.assign(data, size);
  return &r;
}

// The elements are made here, all Nil, so that each child's callback finds elements[idx] already
// in place.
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

constexpr std::size_t kMinimumCapacity = 16 * 1024;

// The end of the line that starts at `from` (its "\r\n"), or null when it is not all there.
const char* line_end(const char* from, const char* end) {
  while (from < end) {
    const auto* cr = static_cast<const char*>(std::memchr(from, '\r', end - from));
    // A '\r' that is the last byte may be followed by '\n' in a later read, so the line counts as
    // incomplete.
    if (cr == nullptr || cr + 1 >= end) return nullptr;
    if (cr[1] == '\n') return cr;
    from = cr + 1;
  }
  return nullptr;
}

std::optional<long long> number(const char* from, const char* to) {
  long long value = 0;
  const auto [at, ec] = std::from_chars(from, to, value);
  if (ec != std::errc() || at != to || from == to) return std::nullopt;
  return value;
}

std::string bad_type_byte(char byte) {
  char text[64];
  const auto c = static_cast<unsigned char>(byte);
  if (c >= 0x20 && c < 0x7f)
    std::snprintf(text, sizeof text, "Protocol error, got \"%c\" as reply type byte", c);
  else
    std::snprintf(text, sizeof text, "Protocol error, got \"\\x%02x\" as reply type byte", c);
  return text;
}

}  // namespace

ReplyReader::ReplyReader() : reader_(redisReaderCreateWithFunctions(&functions)) {
  if (reader_ == nullptr) throw std::bad_alloc();
  // Callbacks for the root (parent null) find root_ through this pointer.
  reader_->privdata = &root_;
}

ReplyReader::~ReplyReader() {
  redisReaderFree(reader_);
}

std::span<char> ReplyReader::prepare(std::size_t size) {
  if (begin_ == end_) begin_ = end_ = 0;
  // Compacting comes before any growth. scan_at_ counts from begin_, so a scan in progress stays
  // valid when the bytes move.
  if (capacity_ - end_ < size && begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (capacity_ - end_ < size) {
    std::size_t capacity = capacity_ == 0 ? kMinimumCapacity : capacity_;
    while (capacity - end_ < size) capacity *= 2;
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (end_ > 0) std::memcpy(grown.get(), buffer_.get(), end_);
    buffer_ = std::move(grown);
    capacity_ = capacity;
  }
  return {buffer_.get() + end_, capacity_ - end_};
}

ReplyReader::Status ReplyReader::fail(std::string text) {
  failed_ = true;
  error_ = std::move(text);
  return Status::Failed;
}

ReplyReader::Status ReplyReader::next(Reply& out) {
  // A failure is sticky: no byte is parsed after it.
  if (failed_) return Status::Failed;
  if (begin_ == end_) return Status::Incomplete;
  const char* const start = buffer_.get() + begin_;
  const char* const end = buffer_.get() + end_;
  const char type = *start;
  // Arrays go to next_array before any line is looked for, since their bytes span several lines.
  if (type == '*') return next_array(out);
  if (type != '+' && type != '-' && type != ':' && type != '$') return fail(bad_type_byte(type));
  const char* const line = line_end(start + 1, end);
  if (line == nullptr) return Status::Incomplete;
  const char* next = line + 2;
  // out may hold an earlier reply, so the fields this type does not set are cleared.
  out.elements.clear();
  out.integer = 0;
  switch (type) {
    case '+':
    case '-':
      out.type = type == '+' ? Reply::Type::Status : Reply::Type::Error;
      out.str.assign(start + 1, line);
      break;
    case ':': {
      const auto value = number(start + 1, line);
      if (!value) return fail("Protocol error, bad integer value");
      out.type = Reply::Type::Integer;
      out.integer = *value;
      out.str.clear();
      break;
    }
    default: {  // '$'
      const auto length = number(start + 1, line);
      if (!length || *length < -1) return fail("Protocol error, bad bulk length");
      out.str.clear();
      if (*length == -1) {
        out.type = Reply::Type::Nil;
        break;
      }
      const auto size = static_cast<std::size_t>(*length);
      // For "$3\r\nfoo\r\n", next is just past the header, and 3 bytes plus CRLF must follow.
      if (static_cast<std::size_t>(end - next) < size + 2) return Status::Incomplete;
      if (next[size] != '\r' || next[size + 1] != '\n')
        return fail("Protocol error, bulk string not followed by CRLF");
      out.type = Reply::Type::String;
      out.str.assign(next, size);
      next += size + 2;
    }
  }
  // begin_ moves only on Ready. An incomplete reply is parsed again from its first byte once more
  // bytes are committed.
  begin_ = static_cast<std::size_t>(next - buffer_.get());
  return Status::Ready;
}

// Finds where the array ends, counting the elements still to come (an array adds its own), then
// has hiredis build it from exactly its bytes. The scan goes on from where it stopped when more
// bytes come.
ReplyReader::Status ReplyReader::next_array(Reply& out) {
  // A new array starts at its first byte with one item to account for: the array itself.
  if (scan_left_ == 0) {
    scan_at_ = 0;
    scan_left_ = 1;
  }
  const char* const start = buffer_.get() + begin_;
  const char* const end = buffer_.get() + end_;
  // For "*2\r\n$3\r\nfoo\r\n:1\r\n", the header adds 2 and counts itself (left 2, at 4). The bulk
  // string leaves 1 at 13, and the integer leaves 0 at 17, so 17 bytes go to hiredis.
  while (scan_left_ > 0) {
    const char* const item = start + scan_at_;
    if (item >= end) return Status::Incomplete;
    const char* const line = line_end(item + 1, end);
    if (line == nullptr) return Status::Incomplete;
    const char* next = line + 2;
    switch (*item) {
      case '+':
      case '-':
      case ':':
        break;
      case '$': {
        const auto length = number(item + 1, line);
        if (!length || *length < -1) return fail("Protocol error, bad bulk length");
        if (*length >= 0) {
          const auto size = static_cast<std::size_t>(*length);
          if (static_cast<std::size_t>(end - next) < size + 2) return Status::Incomplete;
          next += size + 2;
        }
        break;
      }
      case '*': {
        const auto count = number(item + 1, line);
        if (!count || *count < -1 || *count > INT_MAX)
          return fail("Protocol error, bad multi-bulk length");
        // A nil (-1) or empty array has no elements to wait for.
        if (*count > 0) scan_left_ += static_cast<std::uint64_t>(*count);
        break;
      }
      default:
        return fail(bad_type_byte(*item));
    }
    --scan_left_;
    // Saved after each item, so an Incomplete return resumes at the first item not yet scanned.
    scan_at_ = static_cast<std::size_t>(next - start);
  }
  const std::size_t size = scan_at_;
  scan_at_ = 0;
  begin_ += size;
  void* reply = nullptr;
  // start still points at the array's bytes, because begin_ moved but the buffer did not. hiredis
  // is fed exactly one reply's bytes.
  if (redisReaderFeed(reader_, start, size) != REDIS_OK ||
      redisReaderGetReply(reader_, &reply) != REDIS_OK)
    return fail(reader_->errstr);
  // If hiredis finds the scanned bytes short of a whole reply, the stream is treated as broken.
  if (reply == nullptr) return fail("Protocol error, incomplete array");
  // root_ is left moved-from; reset() clears it when the next array is built.
  out = std::move(root_);
  return Status::Ready;
}

}  // namespace redis
