// The pure side of the RTU framing: CRC, line timing, the length rules and frame detection.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/crc.hpp>

#include "hex_bytes.hpp"
#include "modbus/codec/rtu/crc16.hpp"
#include "modbus/codec/rtu/frame.hpp"
#include "modbus/codec/rtu/timing.hpp"

namespace {

using modbus::rtu::crc16;
using modbus::rtu::find_frame;
using modbus::rtu::FrameError;
using modbus::rtu::FrameLength;
using modbus::rtu::RtuTiming;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view hex) {
  const std::string raw = unit::bytes(hex);
  return Bytes(raw.begin(), raw.end());
}

// The bytes of `hex` followed by their CRC, low byte first.
Bytes framed(std::string_view hex) {
  Bytes out = bytes(hex);
  const std::uint16_t crc = crc16(out);
  // Low byte first: a CRC of 0x0A84 appends 84 then 0A, as the known-values test checks for a read
  // request.
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  return out;
}

// Joins the parts in order, to put a frame before trailing bytes or another frame; an empty list
// gives an empty buffer.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A length or an error, printable in failure messages.
using Outcome = std::variant<std::size_t, FrameError>;
// Turns the length-or-error result into a variant, so a table row can hold either an expected
// length or an expected error in one column.
Outcome outcome(const FrameLength& result) {
  if (result) return *result;
  return result.error();
}
// A length of 8 reads "frame of 8" and an error reads as the library's name for it; the tests
// compare these strings, so a mismatch prints both sides in words.
std::string describe(const Outcome& o) {
  if (const auto* length = std::get_if<std::size_t>(&o))
    return "frame of " + std::to_string(*length);
  return std::string(modbus::rtu::to_string(std::get<FrameError>(o)));
}

TEST(Crc16, KnownValues) {
  // The catalogue check value of CRC-16/MODBUS, and a read request as masters send it.
  const std::string check = "123456789";
  // Views the string's chars as bytes without copying, so the CRC runs over the nine ASCII digits.
  EXPECT_EQ(crc16(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
            0x4B37);
  EXPECT_EQ(crc16(bytes("01 03 00 00 00 01")), 0x0A84);
  EXPECT_EQ(framed("01 03 00 00 00 01"), bytes("01 03 00 00 00 01 84 0A"));
  // With no bytes processed the result is the initial value 0xFFFF, since CRC-16/MODBUS applies no
  // final XOR.
  EXPECT_EQ(crc16({}), 0xFFFF);
}

TEST(Crc16, AgreesWithBoostCrc) {
  // A fixed seed makes every run draw the same data, so a failure repeats.
  std::mt19937 random(2026);
  for (std::size_t length : {1u, 2u, 3u, 7u, 8u, 64u, 255u, 256u, 1000u}) {
    for (int round = 0; round < 20; ++round) {
      Bytes data(length);
      for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
      // Width 16, polynomial 0x8005, initial value 0xFFFF, no final XOR, input and output
      // reflected: the CRC-16/MODBUS parameters, used as an independent reference.
      boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> reference;
      reference.process_bytes(data.data(), data.size());
      ASSERT_EQ(crc16(data), reference.checksum()) << "length " << length;
    }
  }
}

TEST(Crc16, MatchesOnlyTheUntouchedFrame) {
  const Bytes frame = framed("11 10 00 01 00 02 04 00 0A 01 02");
  EXPECT_TRUE(modbus::rtu::crc_matches(frame));
  // Every byte, the two CRC bytes included, has its lowest and then its highest bit flipped on a
  // fresh copy; each single-bit change must make the check fail.
  for (std::size_t i = 0; i < frame.size(); ++i) {
    for (std::uint8_t flip : {0x01, 0x80}) {
      Bytes spoiled = frame;
      spoiled[i] ^= flip;
      EXPECT_FALSE(modbus::rtu::crc_matches(spoiled)) << "byte " << i << " flip " << int(flip);
    }
  }
}

TEST(RtuTiming, FromLine) {
  struct Case {
    std::uint32_t baud, bits;
    std::uint64_t char_time;
    std::uint32_t frame_gap;
    std::uint64_t wait_base;
    std::uint32_t tick;
  };
  // The rows expect the character time as bits times one million over baud, rounded up (11 bits at
  // 9600: 1145.8 to 1146 us). The frame gap is 3.5 of those, rounded up (4010.4 to 4011), and the
  // tick is the same, rounded down (4010). Gap and tick are both at least 1750 us. The wait base
  // is the gap plus 10000 us.
  const Case cases[] = {
      {9600, 11, 1146, 4011, 14011, 4010},
      {9600, 10, 1042, 3646, 13646, 3645},
      {19200, 10, 521, 1823, 11823, 1822},
      {38400, 11, 287, 1750, 11750, 1750},  // 3.5 characters under 1750 us: the floor
      {115200, 11, 96, 1750, 11750, 1750},
      {1000, 10, 10000, 35000, 45000, 35000},  // exact divisions round neither way
      {300, 11, 36667, 128334, 138334, 128333},
  };
  for (const Case& c : cases) {
    const auto timing = RtuTiming::from_line(c.baud, c.bits);
    ASSERT_TRUE(timing) << c.baud;
    EXPECT_EQ(*timing, (RtuTiming{c.char_time, c.frame_gap, c.wait_base, c.tick}))
        << c.baud << " baud, " << c.bits << " bits";
  }
  // A zero baud rate or zero bits per character gives no timing.
  EXPECT_FALSE(RtuTiming::from_line(0, 11));
  EXPECT_FALSE(RtuTiming::from_line(9600, 0));
}

TEST(RtuTiming, PartialFrameWait) {
  const RtuTiming timing = *RtuTiming::from_line(9600, 11);
  struct Case {
    std::size_t held;
    std::int64_t us;
  };
  // The rows expect one character time for each byte still missing up to 256, plus the wait base:
  // 8 bytes held leaves 248, so 248 * 1146 + 14011 = 298219 us; at 256 held or more only the base
  // is left.
  const Case cases[] = {
      {8, 248 * 1146 + 14011},  // just under 0.3 s
      {0, 256 * 1146 + 14011},
      {255, 1146 + 14011},
      {256, 14011},
      {300, 14011},  // never below the base
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timing.partial_frame_wait(c.held).count(), c.us) << c.held << " bytes";
  }
}

// One table row: a label for failure messages, the buffer handed to a rule, and the length or
// error the rule must give.
struct RuleCase {
  const char* what;
  Bytes buffer;
  Outcome expected;
};

TEST(RtuFrameLength, RequestRule) {
  // Per the rows, reads and single writes are a fixed 8 bytes, and bytes behind them are ignored.
  // Multiple writes are sized by the count at offset 6 as 9 plus the count (2 gives 11); 0x17 by
  // the count at offset 10 as 13 plus the count (2 gives 15). A count of 0, or above 246 (for 0x17
  // above 242), gives BadCrc. The rule waits until the count and the rest arrive, and refuses
  // unknown or exception function codes.
  const RuleCase cases[] = {
      {"read", framed("01 03 00 00 00 01"), std::size_t{8}},
      {"read, more behind", concat({framed("01 01 00 00 00 08"), bytes("01 02")}), std::size_t{8}},
      {"single write", framed("01 06 00 01 12 34"), std::size_t{8}},
      {"read, wrong crc", bytes("01 03 00 00 00 01 00 00"), FrameError::BadCrc},
      {"read, short", bytes("01 03 00 00 00 01 84"), FrameError::NeedMore},
      {"multiple write", framed("01 10 00 00 00 01 02 00 0A"), std::size_t{11}},
      {"multiple write, before count", bytes("01 10 00 00 00 01"), FrameError::NeedMore},
      {"multiple write, short", bytes("01 0F 00 00 00 0A 02 FF"), FrameError::NeedMore},
      {"multiple write, count 0", bytes("01 10 00 00 00 01 00 00 00"), FrameError::BadCrc},
      {"multiple write, count 246", bytes("01 10 00 00 00 7B F6"), FrameError::NeedMore},
      {"multiple write, count 247", bytes("01 10 00 00 00 7B F7"), FrameError::BadCrc},
      {"read/write", framed("01 17 00 00 00 01 00 10 00 01 02 00 05"), std::size_t{15}},
      {"read/write, before count", bytes("01 17 00 00 00 01 00 10 00 01"), FrameError::NeedMore},
      {"read/write, count 242", bytes("01 17 00 00 00 01 00 10 00 79 F2"), FrameError::NeedMore},
      {"read/write, count 243", bytes("01 17 00 00 00 01 00 10 00 79 F3"), FrameError::BadCrc},
      {"function 0x2B", bytes("01 2B 0E 01 00"), FrameError::UnsupportedFunction},
      {"function 0", bytes("01 00 00 00 00"), FrameError::UnsupportedFunction},
      {"exception as request", bytes("01 83 02 C0 F1"), FrameError::UnsupportedFunction},
  };
  for (const RuleCase& c : cases) {
    EXPECT_EQ(describe(outcome(modbus::rtu::request_frame_length(c.buffer))), describe(c.expected))
        << c.what;
  }
}

TEST(RtuFrameLength, ResponseRule) {
  // Per the rows, an exception takes 5 bytes. Reads are sized by the count at offset 2 as 5 plus
  // the count (4 gives 9), and a count of 0 or above 250 gives BadCrc. Single and multiple write
  // echoes are a fixed 8 bytes; function 7 is unsupported.
  const RuleCase cases[] = {
      {"exception", framed("01 83 02"), std::size_t{5}},
      {"exception, short", bytes("01 83 02 C0"), FrameError::NeedMore},
      {"exception, wrong crc", bytes("01 83 02 00 00"), FrameError::BadCrc},
      {"registers", framed("01 03 04 00 0A 00 0B"), std::size_t{9}},
      {"registers, prefix", bytes("01 03 04 00 0A 00 0B"), FrameError::NeedMore},
      {"registers, count 0", bytes("01 03 00 00 00"), FrameError::BadCrc},
      {"registers, count 250", bytes("01 03 FA 00"), FrameError::NeedMore},
      {"registers, count 251", bytes("01 03 FB 00"), FrameError::BadCrc},
      {"read/write", framed("01 17 02 00 05"), std::size_t{7}},
      {"coil echo", framed("01 05 00 10 FF 00"), std::size_t{8}},
      {"multiple write echo", framed("01 10 00 00 00 02"), std::size_t{8}},
      {"multiple write echo, short", bytes("01 10 00 00 00 02 00"), FrameError::NeedMore},
      {"function 7", bytes("01 07 00 00"), FrameError::UnsupportedFunction},
  };
  for (const RuleCase& c : cases) {
    EXPECT_EQ(describe(outcome(modbus::rtu::response_frame_length(c.buffer))), describe(c.expected))
        << c.what;
  }
}

TEST(RtuFindFrame, Decisions) {
  struct Case {
    const char* what;
    Bytes buffer;
    bool expect_requests;
    std::uint8_t own_address;
    Outcome expected;
  };
  // A 7-byte register reply from unit 7, which a server with address 5 must take whole before the
  // request behind it.
  const Bytes reply_for_7 = framed("07 03 02 00 0A");
  // Per the rows, a buffer whose CRC checks over its whole length is taken whole, even with an
  // unknown function. A client judges by the response rule only, and a server by the request rule
  // alone for its own address. For another unit the server tries both rules: it waits when one
  // finds a bad CRC while the other still waits, and refuses when both give the same refusal.
  const Case cases[] = {
      {"three bytes", bytes("01 03 00"), true, 1, FrameError::NeedMore},
      {"whole buffer checks, unknown function", framed("01 2B 0E 01 00"), true, 1, std::size_t{7}},
      {"whole buffer checks, client", framed("01 2B 0E 01 00"), false, 0, std::size_t{7}},
      {"client: register prefix", bytes("01 03 04 00 0A 00 0B"), false, 0, FrameError::NeedMore},
      {"client: register response", framed("01 03 04 00 0A 00 0B"), false, 0, std::size_t{9}},
      {"client: request shape is judged as response", bytes("01 03 00 00 00 01 84 0A 01"), false, 0,
       FrameError::BadCrc},
      {"server, own address: request rule only", bytes("05 03 04 00 0A 00 0B 00"), true, 5,
       FrameError::BadCrc},
      {"server, other unit: request bad, response waits", bytes("07 03 04 00 0A 00 0B 00"), true, 5,
       FrameError::NeedMore},
      {"server, other unit: both wait", bytes("07 03 04 00"), true, 5, FrameError::NeedMore},
      {"server, other unit: request waits, response bad", bytes("07 03 00 00 00"), true, 5,
       FrameError::NeedMore},
      {"server, other unit: both bad", bytes("07 03 00 00 00 01 00 00"), true, 5,
       FrameError::BadCrc},
      {"server, other unit: both unsupported", bytes("07 2B 0E 01 00 00 00"), true, 5,
       FrameError::UnsupportedFunction},
      {"server, other unit: four-byte exception", bytes("07 83 02 00"), true, 5,
       FrameError::BadCrc},
      {"server hears another server's answer", concat({reply_for_7, framed("05 03 00 00 00 01")}),
       true, 5, std::size_t{7}},
      {"server: request ahead of more bytes", concat({framed("05 03 00 00 00 01"), bytes("05")}),
       true, 5, std::size_t{8}},
      // A valid frame and a zero byte pass the CRC over the whole buffer too: the zero is the
      // start of the next frame.
      {"server: request ahead of a broadcast's unit id",
       concat({framed("05 03 00 00 00 01"), bytes("00")}), true, 5, std::size_t{8}},
      {"client: response ahead of a zero byte", concat({framed("01 03 02 00 0A"), bytes("00")}),
       false, 0, std::size_t{7}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(outcome(find_frame(c.buffer, c.expect_requests, c.own_address))),
              describe(c.expected))
        << c.what;
  }
}

// Feeds chunks the way a receiving codec does: appends, takes every frame found off the front,
// keeps waiting on NeedMore. Gives the frames found, or nothing when any chunk was judged bad.
std::optional<std::vector<Bytes>> feed(const std::vector<Bytes>& chunks, bool expect_requests,
                                       std::uint8_t own_address) {
  std::vector<Bytes> frames;
  Bytes held;
  for (const Bytes& chunk : chunks) {
    // Appends each chunk to what is held, as a receiver does when bytes arrive.
    held.insert(held.end(), chunk.begin(), chunk.end());
    // One chunk can complete several frames, so frames are taken off the front until the rule asks
    // for more.
    for (;;) {
      const FrameLength found = find_frame(held, expect_requests, own_address);
      if (!found) {
        // Any verdict other than NeedMore fails the whole feed, since no split of valid frames may
        // be judged bad.
        if (found.error() != FrameError::NeedMore) return std::nullopt;
        break;
      }
      // The frame is copied out before the erase shifts the following bytes to the front.
      frames.emplace_back(held.begin(), held.begin() + *found);
      held.erase(held.begin(), held.begin() + *found);
    }
  }
  // Bytes left over mean a frame was never completed, which also counts as failure.
  if (!held.empty()) return std::nullopt;
  return frames;
}

TEST(RtuFindFrame, FramesSplitAtEveryPosition) {
  struct Case {
    const char* what;
    std::vector<Bytes> frames;
    bool expect_requests;
    std::uint8_t own_address;
  };
  const Case cases[] = {
      {"requests",
       {framed("01 03 00 00 00 0A"), framed("00 06 00 01 00 07"),
        framed("01 10 00 10 00 02 04 00 01 00 02"), framed("00 06 00 02 00 08"),
        framed("02 05 00 03 FF 00"), framed("01 17 00 00 00 02 00 20 00 01 02 12 34")},
       true,
       1},
      {"responses",
       {framed("01 03 04 00 0A 00 0B"), framed("01 83 02"), framed("01 10 00 10 00 02"),
        framed("01 01 01 05")},
       false,
       0},
  };
  for (const Case& c : cases) {
    for (std::size_t f = 0; f < c.frames.size(); ++f) {
      const Bytes& frame = c.frames[f];
      // Cuts run from 1 to one before the end, so both chunks hold bytes.
      for (std::size_t cut = 1; cut < frame.size(); ++cut) {
        const std::vector<Bytes> chunks{Bytes(frame.begin(), frame.begin() + cut),
                                        Bytes(frame.begin() + cut, frame.end())};
        const auto found = feed(chunks, c.expect_requests, c.own_address);
        ASSERT_TRUE(found) << c.what << " frame " << f << " cut " << cut;
        EXPECT_EQ(*found, std::vector<Bytes>{frame}) << c.what << " frame " << f << " cut " << cut;
      }
    }
    // All frames back to back, cut at every position of the whole stream, and one byte at a time.
    const Bytes stream = [&] {
      Bytes all;
      for (const Bytes& frame : c.frames) all.insert(all.end(), frame.begin(), frame.end());
      return all;
    }();
    // Cuts at 0 and at the full length leave one chunk empty, and feeding it must not change the
    // frames found.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      const std::vector<Bytes> chunks{Bytes(stream.begin(), stream.begin() + cut),
                                      Bytes(stream.begin() + cut, stream.end())};
      const auto found = feed(chunks, c.expect_requests, c.own_address);
      ASSERT_TRUE(found) << c.what << " stream cut " << cut;
      EXPECT_EQ(*found, c.frames) << c.what << " stream cut " << cut;
    }
    // One chunk per byte, so the search runs on every prefix of the stream in turn.
    std::vector<Bytes> single_bytes;
    for (std::uint8_t byte : stream) single_bytes.push_back({byte});
    const auto found = feed(single_bytes, c.expect_requests, c.own_address);
    ASSERT_TRUE(found) << c.what << " byte by byte";
    EXPECT_EQ(*found, c.frames) << c.what << " byte by byte";
  }
}

TEST(RtuFindFrame, NoiseIsRefusedAndTheNextFrameStillFound) {
  // Noise either waits for more (too short to judge) or is refused outright; once the receiver has
  // dropped it after the silence, the next frame is found on its own.
  const Bytes request = framed("01 03 00 00 00 01");
  // A read cut short, a lone byte, a read with a zeroed CRC, alternating bytes and the start of a
  // 0x2B request.
  const Bytes noises[] = {bytes("01 03 00"), bytes("FF"), bytes("01 03 00 00 00 01 00 00"),
                          bytes("00 FF 00 FF 00 FF"), bytes("01 2B 0E")};
  for (const Bytes& noise : noises) {
    // Either verdict passes here: waiting for more or refusing outright.
    const FrameLength judged = find_frame(noise, true, 1);
    ASSERT_FALSE(judged) << unit::hex(std::string(noise.begin(), noise.end()));
    const FrameLength next = find_frame(request, true, 1);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, request.size());
  }
}

}  // namespace
