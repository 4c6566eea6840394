#include "protocol.hpp"

namespace changecast {

namespace {
// Decodes one message (a sequence of T) from the front of `buffer` and removes its bytes; a
// buffer that ends inside the message is left as it was.
template <class T, class Result, class DecodeItem>
Result decode_message(std::string& buffer, DecodeItem&& decode_item) {
  odstore::Decoder d(buffer);
  std::vector<T> items;
  if (!odstore::decode_seq(d, items, decode_item)) {
    if (d.error() == odstore::DecodeError::UnexpectedEnd) return NeedMore{};
    return ProtocolError{d.error()};
  }
  buffer.erase(0, buffer.size() - d.remaining());
  return items;
}
}  // namespace

SubscriptionResult decode_subscription(std::string& buffer) {
  return decode_message<std::string, SubscriptionResult>(
      buffer, [](odstore::Decoder& d, std::string& key) { return d.string(key); });
}

BatchResult decode_batch(std::string& buffer) {
  return decode_message<odstore::Notification, BatchResult>(
      buffer, [](odstore::Decoder& d, odstore::Notification& n) { return decode(d, n); });
}

void encode_batch(std::string& out, const odstore::NotificationRef* records, std::size_t count) {
  odstore::Encoder e(out);
  e.length(count);
  for (std::size_t i = 0; i < count; ++i) encode(e, *records[i]);
}

}  // namespace changecast
