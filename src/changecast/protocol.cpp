#include "protocol.hpp"

namespace changecast {

SubscriptionResult decode_subscription(std::string& buffer) {
  odstore::Decoder d(buffer);
  std::vector<std::string> keys;
  const bool ok = odstore::decode_seq(
      d, keys, [](odstore::Decoder& dd, std::string& key) { return dd.string(key); });
  if (!ok) {
    if (d.error() == odstore::DecodeError::UnexpectedEnd) return NeedMore{};
    return ProtocolError{d.error()};
  }
  buffer.erase(0, buffer.size() - d.remaining());
  return keys;
}

void encode_batch(std::string& out, const odstore::NotificationRef* records, std::size_t count) {
  odstore::Encoder e(out);
  e.length(count);
  for (std::size_t i = 0; i < count; ++i) encode(e, *records[i]);
}

}  // namespace changecast
