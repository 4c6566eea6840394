// The change-notification socket's two messages: a subscription request (client to server, a
// list of object keys) and a notification batch (server to client, 1 to 200 records). Messages
// carry no length prefix: one ends where its decoding ends.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "odstore/codec.hpp"
#include "odstore/object.hpp"

namespace changecast {

inline constexpr const char* kSocketPath = "/tmp/changecast.sock";
inline constexpr std::size_t kMaxBatch = 200;

// The buffer ends inside a message: wait for more bytes.
struct NeedMore {};
// Any decode failure but running out of bytes: the connection ends.
struct ProtocolError {
  odstore::DecodeError error;
};
using SubscriptionResult = std::variant<std::vector<std::string>, NeedMore, ProtocolError>;
using BatchResult = std::variant<std::vector<odstore::Notification>, NeedMore, ProtocolError>;

// Decodes one subscription request from the front of `buffer`. On success its bytes are removed
// from the buffer; otherwise the buffer is left as it was.
SubscriptionResult decode_subscription(std::string& buffer);

// Decodes one notification batch from the front of `buffer`, as a client reads them; the same
// framing as decode_subscription.
BatchResult decode_batch(std::string& buffer);

// Appends one notification batch holding `records` (1 to kMaxBatch of them).
void encode_batch(std::string& out, const odstore::NotificationRef* records, std::size_t count);

}  // namespace changecast
