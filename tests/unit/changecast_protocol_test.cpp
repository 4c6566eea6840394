// The two messages of the change-notification socket: how a subscription request is framed out
// of a receive buffer, and the bytes of a notification batch.
#include "changecast/protocol.hpp"
#include "hex_bytes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "odstore/records.hpp"

// Largest single allocation made while `g_tracking` is set: shows how much a decoder reserves.
namespace {

using unit::bytes;
using unit::hex;
std::atomic<bool> g_tracking{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

void* operator new(std::size_t size) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
    // A reservation this large is the fault under test: fail it instead of asking for it.
    if (size > (std::size_t{1} << 30)) throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replaced operator new allocates with malloc, so its deletes free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using changecast::decode_subscription;
using changecast::NeedMore;
using changecast::ProtocolError;
using odstore::DecodeError;
using odstore::Notification;
using odstore::SubindexValue;
using Keys = std::vector<std::string>;

// "CANopen/Baudrate": the key of the worked examples.
const std::string kKeyHex = "43 41 4E 6F 70 65 6E 2F 42 61 75 64 72 61 74 65";
const std::string kKey = "CANopen/Baudrate";

std::string request(const Keys& keys) {
  std::string out;
  odstore::Encoder e(out);
  e.length(keys.size());
  for (const auto& k : keys) e.string(k);
  return out;
}

std::string describe(const changecast::SubscriptionResult& r) {
  if (std::holds_alternative<NeedMore>(r)) return "NeedMore";
  if (const auto* err = std::get_if<ProtocolError>(&r))
    return "ProtocolError(" + std::string(odstore::decode_error_text(err->error)) + ")";
  std::string out = "keys [";
  for (const auto& k : std::get<Keys>(r)) out += " '" + k + "'";
  return out + " ]";
}

TEST(DecodeSubscription, CompleteRequestsAreTakenOffTheFront) {
  struct Case {
    const char* what;
    std::string buffer;
    Keys keys;
    std::string rest;
  };
  const Case cases[] = {
      {"the worked example", bytes("01 10 " + kKeyHex), {kKey}, ""},
      {"no keys", bytes("00"), {}, ""},
      {"an empty key and a two-byte character", bytes("02 00 02 C3 A4"), {"", "\xC3\xA4"}, ""},
      {"bytes after the request stay", bytes("01 01 61 01 01 62"), {"a"}, bytes("01 01 62")},
      {"a zero-key request leaves the next one", bytes("00 00"), {}, bytes("00")},
      {"a non-minimal count varint", bytes("81 00 01 7A"), {"z"}, ""},
      {"a two-byte key length", request({std::string(200, 'k')}), {std::string(200, 'k')}, ""},
      {"a two-byte count", request(Keys(130, "x")), Keys(130, "x"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string buffer = c.buffer;
    const auto result = decode_subscription(buffer);
    ASSERT_TRUE(std::holds_alternative<Keys>(result)) << describe(result);
    EXPECT_EQ(std::get<Keys>(result), c.keys);
    EXPECT_EQ(hex(buffer), hex(c.rest));
  }
}

// Wherever a read stops inside a request, the decoder asks for more and leaves every byte in
// place, so the next attempt starts again from the request's first byte.
TEST(DecodeSubscription, ARequestCutAnywhereNeedsMoreAndKeepsTheBuffer) {
  const std::string requests[] = {
      bytes("01 10 " + kKeyHex),
      request({"a", "", "\xE2\x9C\x93", std::string(130, 'q')}),
      request(Keys(128, "")),
      // The third key is not valid UTF-8, but while it is incomplete that cannot be known yet.
      bytes("03 01 61 01 62 02 FF FF"),
  };
  for (const auto& full : requests) {
    SCOPED_TRACE(hex(full.substr(0, 12)));
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
      std::string buffer = full.substr(0, cut);
      const auto result = decode_subscription(buffer);
      ASSERT_TRUE(std::holds_alternative<NeedMore>(result))
          << "cut after " << cut << " bytes: " << describe(result);
      ASSERT_EQ(buffer, full.substr(0, cut)) << "cut after " << cut << " bytes";
    }
  }
}

TEST(DecodeSubscription, JoinedRequestsDecodeOneAfterTheOther) {
  std::string buffer = request({"a"}) + request({}) + request({"b", "c"}) + bytes("02 01");
  std::vector<Keys> seen;
  for (;;) {
    auto result = decode_subscription(buffer);
    if (!std::holds_alternative<Keys>(result)) {
      EXPECT_TRUE(std::holds_alternative<NeedMore>(result)) << describe(result);
      break;
    }
    seen.push_back(std::get<Keys>(result));
  }
  EXPECT_EQ(seen, (std::vector<Keys>{{"a"}, {}, {"b", "c"}}));
  EXPECT_EQ(hex(buffer), "02 01");  // the start of a fourth request waits for the rest
}

// Failures other than running out of bytes end the connection: the request yields no key at all
// (not even those decoded before the failure) and the buffer is left alone.
TEST(DecodeSubscription, MalformedRequestsAreProtocolErrors) {
  struct Case {
    const char* what;
    std::string buffer;
    DecodeError error;
  };
  const Case cases[] = {
      {"count varint longer than 32 bits", bytes("FF FF FF FF 10"), DecodeError::BadVarint},
      {"count varint that never ends", bytes("FF FF FF FF FF FF"), DecodeError::BadVarint},
      {"key length varint too long", bytes("02 01 61 80 80 80 80 7F"), DecodeError::BadVarint},
      {"third key not UTF-8", bytes("03 01 61 01 62 01 FF 01 63"), DecodeError::BadUtf8},
      {"third key an overlong form", bytes("03 01 61 01 62 02 C0 80"), DecodeError::BadUtf8},
      {"third key a surrogate", bytes("03 01 61 01 62 03 ED A0 80"), DecodeError::BadUtf8},
      {"third key a lone continuation", bytes("03 01 61 01 62 01 80 00"), DecodeError::BadUtf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string buffer = c.buffer;
    const auto result = decode_subscription(buffer);
    const auto* err = std::get_if<ProtocolError>(&result);
    ASSERT_NE(err, nullptr) << describe(result);
    EXPECT_EQ(err->error, c.error) << odstore::decode_error_text(err->error);
    EXPECT_EQ(buffer, c.buffer);
  }
}

// A count no buffer of this size could hold must not make the decoder reserve room for it.
TEST(DecodeSubscription, AFalseCountReservesNothingMuch) {
  const std::string buffers[] = {
      bytes("FF FF FF FF 0F"),
      bytes("FF FF FF FF 0F 01 61 01 62"),
      bytes("80 80 80 80 08") + std::string(1000, '\0'),
  };
  for (const auto& full : buffers) {
    SCOPED_TRACE(hex(full.substr(0, 8)));
    std::string buffer = full;
    g_largest = 0;
    g_tracking = true;
    changecast::SubscriptionResult result = NeedMore{};
    EXPECT_NO_THROW(result = decode_subscription(buffer));
    g_tracking = false;
    EXPECT_TRUE(std::holds_alternative<NeedMore>(result)) << describe(result);
    EXPECT_EQ(buffer, full);
    // Growing the list key by key costs a few KiB here; room for the declared count (or for
    // the 1 MiB most any list may reserve) would be far more.
    EXPECT_LT(g_largest.load(), std::size_t{64} << 10);
  }
}

Notification note(std::uint8_t subindex, SubindexValue value) {
  return {kKey, subindex, std::move(value)};
}

std::vector<odstore::NotificationRef> shared(const std::vector<Notification>& records) {
  std::vector<odstore::NotificationRef> refs;
  for (const auto& r : records) refs.push_back(std::make_shared<const Notification>(r));
  return refs;
}

TEST(EncodeBatch, WorkedExamplesByteForByte) {
  struct Case {
    const char* what;
    std::vector<Notification> records;
    std::string expected;
  };
  const Case cases[] = {
      {"one Uint8 record", {note(1, std::uint8_t{1})}, "01 10 " + kKeyHex + " 01 05 01"},
      {"a Bool and a String record",
       {note(1, true), note(2, std::string("x"))},
       "02 10 " + kKeyHex + " 01 00 01 10 " + kKeyHex + " 02 0B 01 78"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = bytes("AA");  // a batch is appended after what the buffer holds
    const auto refs = shared(c.records);
    changecast::encode_batch(out, refs.data(), refs.size());
    EXPECT_EQ(hex(out), "AA " + c.expected);
  }
}

// The count is a varint: one byte up to 127, two bytes from 128 up to the largest batch of 200.
// Whatever the count, a reader gets the records back in order.
TEST(EncodeBatch, CountBytesAndRoundTrip) {
  struct Case {
    std::size_t count;
    std::string count_hex;
  };
  const Case cases[] = {{1, "01"}, {127, "7F"}, {128, "80 01"}, {200, "C8 01"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<Notification> records;
    for (std::size_t i = 0; i < c.count; ++i)
      records.push_back({"k" + std::to_string(i), static_cast<std::uint8_t>(i),
                         SubindexValue{static_cast<std::uint32_t>(i * 1000)}});
    std::string out;
    const auto refs = shared(records);
    changecast::encode_batch(out, refs.data(), refs.size());
    const std::string count_bytes = bytes(c.count_hex);
    ASSERT_EQ(hex(out.substr(0, count_bytes.size())), c.count_hex);

    std::string body;
    odstore::Encoder e(body);
    for (const auto& r : records) encode(e, r);
    EXPECT_EQ(out.substr(count_bytes.size()), body);

    odstore::Decoder d(out);
    std::vector<Notification> back;
    ASSERT_TRUE(odstore::decode_seq(
        d, back, [](odstore::Decoder& dd, Notification& n) { return decode(dd, n); }));
    EXPECT_EQ(d.remaining(), 0u);
    EXPECT_EQ(back, records);
  }
}

}  // namespace
