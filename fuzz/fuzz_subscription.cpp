// Fuzz target for the subscription framing of the change-notification socket. The first byte
// picks how many chunk sizes follow (0 to 7, each byte + 1); the rest is the byte stream a
// client sends. The stream is decoded once from a buffer holding all of it, and once arriving
// chunk by chunk the way the server reads it; both must yield the same requests up to the first
// protocol error. Every successful decode must remove exactly the bytes of the request it
// returned, and a decode that needs more bytes or fails must leave the buffer as it was.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "changecast/protocol.hpp"

namespace {

using changecast::NeedMore;
using changecast::ProtocolError;
using Keys = std::vector<std::string>;

void check(bool condition) {
  if (!condition) std::abort();
}

struct Outcome {
  std::vector<Keys> requests;
  bool protocol_error = false;
  std::string rest;  // what is left when decoding stops
};

// Decodes every complete request at the front of `buffer`; false once a protocol error is hit.
bool drain(std::string& buffer, Outcome& out) {
  for (;;) {
    const std::string before = buffer;
    auto result = changecast::decode_subscription(buffer);
    if (std::holds_alternative<NeedMore>(result)) {
      check(buffer == before);
      return true;
    }
    if (const auto* err = std::get_if<ProtocolError>(&result)) {
      check(err->error != odstore::DecodeError::UnexpectedEnd);
      check(buffer == before);
      out.protocol_error = true;
      return false;
    }
    const Keys& keys = std::get<Keys>(result);
    // Something was removed, and it was a prefix of the buffer: decoding exactly those bytes
    // again gives the same keys and leaves nothing over.
    check(buffer.size() < before.size());
    check(before.compare(before.size() - buffer.size(), buffer.size(), buffer) == 0);
    std::string used = before.substr(0, before.size() - buffer.size());
    auto again = changecast::decode_subscription(used);
    check(std::holds_alternative<Keys>(again) && std::get<Keys>(again) == keys && used.empty());
    out.requests.push_back(keys);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t splits = data[0] & 7;
  if (size < 1 + splits) return 0;
  std::vector<std::size_t> chunk_sizes;
  for (std::size_t i = 0; i < splits; ++i) chunk_sizes.push_back(std::size_t{data[1 + i]} + 1);
  if (chunk_sizes.empty()) chunk_sizes.push_back(1);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + splits,
                                size - 1 - splits);

  Outcome whole;
  std::string buffer(stream);
  drain(buffer, whole);
  whole.rest = buffer;

  Outcome chunked;
  buffer.clear();
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < stream.size(); ++i) {
    const std::size_t n = chunk_sizes[i % chunk_sizes.size()];
    buffer.append(stream.substr(pos, n));
    pos += std::min(n, stream.size() - pos);
    if (!drain(buffer, chunked)) break;
  }
  chunked.rest = buffer;

  check(chunked.requests == whole.requests);
  check(chunked.protocol_error == whole.protocol_error);
  // After a protocol error the chunked reader stopped before reading the rest of the stream.
  if (whole.protocol_error)
    check(std::string_view(whole.rest).starts_with(chunked.rest));
  else
    check(chunked.rest == whole.rest);
  return 0;
}
