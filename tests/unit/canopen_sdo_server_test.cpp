// The SDO server's protocol against a small in-memory dictionary: one table of frame exchanges
// per transfer kind, every abort the server sends, and the transfers' ends.
#include <gtest/gtest.h>

#include <boost/crc.hpp>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "canopen-core/crc16.hpp"
#include "canopen-core/sdo_server.hpp"
#include "hex_bytes.hpp"

namespace {

using canopen::SdoPayload;
using canopen::SdoServer;
using canopen::SdoTransferState;

// Parses a spaced hex string through unit::bytes into a byte vector.
std::vector<std::uint8_t> bytes_of(std::string_view hex) {
  const std::string raw = unit::bytes(hex);
  return {raw.begin(), raw.end()};
}
// The reverse, so frames can be compared as readable hex.
std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  return unit::hex(std::string(bytes.begin(), bytes.end()));
}

// Objects 0x2000 to 0x2004: their subindices' bytes, and which are read-only.
struct FakeDictionary {
  // read_only makes writes fail while reads still succeed.
  struct Entry {
    std::vector<std::uint8_t> bytes;
    bool read_only = false;
  };
  // 0x2001 holds ten bytes and 0x2004 fourteen, so they need one partial or two full segments.
  // 0x2002 is empty, and 0x2003 subindex 1 is read-only.
  std::map<std::pair<std::uint16_t, std::uint8_t>, Entry> entries{
      {{0x2000, 1}, {{0x00}}},
      {{0x2000, 2}, {{0x34, 0x12}}},
      {{0x2001, 0}, {bytes_of("30 31 32 33 34 35 36 37 38 39")}},
      {{0x2002, 0}, {{}}},
      {{0x2003, 1}, {{0x01, 0x00, 0x00, 0x00}, true}},
      {{0x2004, 0}, {bytes_of("41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E")}},
  };

  // Returns the abort code for a missing entry, or nullopt when the entry exists. The code is
  // 0x06090011 when the index has other subindices and 0x06020000 when the index is absent.
  std::optional<std::uint32_t> find(std::uint16_t index, std::uint8_t subindex) const {
    if (entries.find({index, subindex}) != entries.end()) return std::nullopt;
    for (const auto& [key, entry] : entries)
      if (key.first == index) return 0x06090011;
    return 0x06020000;
  }
  // The span points into the stored vector, so it stays valid only until that entry changes.
  canopen::SdoReadOutcome read(const canopen::SdoRead& request) const {
    if (const auto missing = find(request.index, request.subindex)) return common::fail(*missing);
    return std::span<const std::uint8_t>(entries.at({request.index, request.subindex}).bytes);
  }
  // A write replaces the entry's bytes whole, so the entry takes the new length.
  canopen::SdoWriteOutcome write(const canopen::SdoWrite& request) {
    if (const auto missing = find(request.index, request.subindex)) return common::fail(*missing);
    Entry& entry = entries.at({request.index, request.subindex});
    // Read-only entries refuse with 0x06010002, which appears in the abort frames below as 02 00
    // 01 06.
    if (entry.read_only) return common::fail(std::uint32_t{0x06010002});
    entry.bytes.assign(request.data.begin(), request.data.end());
    return {};
  }
};

// One request and the answers it gets ("timeout" for the timeout instead of a request).
struct Exchange {
  // Requests and answers are spaced hex, eight bytes for a full frame.
  std::string request;
  std::vector<std::string> answers;
};

struct Case {
  using Stored = std::pair<std::pair<std::uint16_t, std::uint8_t>, std::string>;
  // stored defaults to none, so cases without it check only the frames.
  Case(std::string name, std::vector<Exchange> exchanges, std::optional<Stored> stored = {})
      : name(std::move(name)), exchanges(std::move(exchanges)), stored(std::move(stored)) {}
  std::string name;
  std::vector<Exchange> exchanges;
  // What the dictionary holds afterwards at (index, subindex), when given.
  std::optional<Stored> stored;
};

// Lets gtest show a case by its name instead of by its bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class SdoServerTest : public ::testing::TestWithParam<Case> {
 protected:
  // Feeds one request (or the timeout) and serves the dictionary request it makes.
  std::vector<std::string> exchange(const std::string& request) {
    // The server puts its answers in this vector. A read or write action is served from the
    // dictionary at once, and its result is handed back through on_read or on_write.
    std::vector<SdoPayload> answers;
    if (request == "timeout") {
      server_.on_timeout(answers);
    } else {
      const auto data = bytes_of(request);
      const auto action = server_.on_request(data, answers);
      if (const auto* read = std::get_if<canopen::SdoRead>(&action))
        server_.on_read(dictionary_.read(*read), answers);
      else if (const auto* write = std::get_if<canopen::SdoWrite>(&action))
        server_.on_write(dictionary_.write(*write), answers);
    }
    // Every action is served in the same step, so the server is never left waiting for the
    // dictionary.
    EXPECT_FALSE(server_.awaiting_dictionary());
    std::vector<std::string> texts;
    for (const auto& answer : answers) texts.push_back(hex_of({answer.begin(), answer.end()}));
    return texts;
  }

  void run(const Case& c) {
    for (std::size_t i = 0; i < c.exchanges.size(); ++i)
      EXPECT_EQ(exchange(c.exchanges[i].request), c.exchanges[i].answers)
          << "exchange " << i << ": " << c.exchanges[i].request;
    // Every case, finished or aborted, must leave the server idle.
    EXPECT_EQ(server_.state(), SdoTransferState::Idle);
    if (c.stored) {
      EXPECT_EQ(hex_of(dictionary_.entries.at(c.stored->first).bytes), c.stored->second);
    }
  }

  SdoServer server_;
  FakeDictionary dictionary_;
};

// Case names become test-name suffixes, so within a suite they must be unique and made of letters,
// digits and underscores.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// The answer to a download initiate of 0x2000 subindex 1: 60, then the index as 00 20, then
// subindex 01.
constexpr const char* kOk = "60 00 20 01 00 00 00 00";

// Expedited downloads: the value in the initiate request, the access right checked.
const std::vector<Case> kExpeditedDownloads{
    {"OneByte", {{"2F 00 20 01 2A 00 00 00", {kOk}}}, {{{0x2000, 1}, "2A"}}},
    {"TwoBytes",
     {{"2B 00 20 02 CD AB 00 00", {"60 00 20 02 00 00 00 00"}}},
     {{{0x2000, 2}, "CD AB"}}},
    {"WithoutSizeTakesFourBytes",
     {{"22 00 20 01 11 22 33 44", {kOk}}},
     {{{0x2000, 1}, "11 22 33 44"}}},
    {"ReadOnly",
     {{"2F 03 20 01 05 00 00 00", {"80 03 20 01 02 00 01 06"}}},
     {{{0x2003, 1}, "01 00 00 00"}}},
    {"UnknownIndex", {{"2F 00 30 00 05 00 00 00", {"80 00 30 00 00 00 02 06"}}}},
    {"UnknownSubindex", {{"2F 00 20 09 05 00 00 00", {"80 00 20 09 11 00 09 06"}}}},
    {"ShorterThanFourBytesDropped", {{"2F 00 20", {}}}},
    {"ShorterThanItsDataDropped", {{"2B 00 20 02 CD", {}}}, {{{0x2000, 2}, "34 12"}}},
};
// Command 2F carries one byte and 2B two, as the stored values show, while 22 gives no size and
// all four bytes are taken. An abort is 80, the echoed index and subindex, and the code
// little-endian: 02 00 01 06 is the read-only code, and 00 00 02 06 and 11 00 09 06 are the
// dictionary's two missing-entry codes. A frame too short for its content gets no answer and
// leaves the value unchanged.
INSTANTIATE_TEST_SUITE_P(ExpeditedDownload, SdoServerTest, ::testing::ValuesIn(kExpeditedDownloads),
                         case_name);

// Uploads: expedited up to 4 bytes, segmented above and for the empty value.
const std::vector<Case> kUploads{
    {"TwoBytesExpedited", {{"40 00 20 02 00 00 00 00", {"4B 00 20 02 34 12 00 00"}}}},
    {"TenBytesSegmented",
     {{"40 01 20 00 00 00 00 00", {"41 01 20 00 0A 00 00 00"}},
      {"60 00 00 00 00 00 00 00", {"00 30 31 32 33 34 35 36"}},
      {"70 00 00 00 00 00 00 00", {"19 37 38 39 00 00 00 00"}}}},
    {"FourteenBytesEndsWithFullSegment",
     {{"40 04 20 00 00 00 00 00", {"41 04 20 00 0E 00 00 00"}},
      {"60 00 00 00 00 00 00 00", {"00 41 42 43 44 45 46 47"}},
      {"70 00 00 00 00 00 00 00", {"11 48 49 4A 4B 4C 4D 4E"}}}},
    {"EmptyValueIsZeroBytesSegmented",
     {{"40 02 20 00 00 00 00 00", {"41 02 20 00 00 00 00 00"}},
      {"60 00 00 00 00 00 00 00", {"0F 00 00 00 00 00 00 00"}}}},
    {"ToggleNotAlternatedEndsTheTransfer",
     {{"40 01 20 00 00 00 00 00", {"41 01 20 00 0A 00 00 00"}},
      {"60 00 00 00 00 00 00 00", {"00 30 31 32 33 34 35 36"}},
      {"60 00 00 00 00 00 00 00", {"80 01 20 00 00 00 03 05"}},
      {"70 00 00 00 00 00 00 00", {"80 00 00 00 01 00 04 05"}}}},
    {"OtherCommandInTransfer",
     {{"40 01 20 00 00 00 00 00", {"41 01 20 00 0A 00 00 00"}},
      {"00 00 00 00 00 00 00 00", {"80 01 20 00 01 00 04 05"}}}},
    {"ClientAbortEndsItUnanswered",
     {{"40 01 20 00 00 00 00 00", {"41 01 20 00 0A 00 00 00"}},
      {"80 01 20 00 00 00 04 05", {}},
      {"60 00 00 00 00 00 00 00", {"80 00 00 00 01 00 04 05"}}}},
    {"Timeout",
     {{"40 01 20 00 00 00 00 00", {"41 01 20 00 0A 00 00 00"}},
      {"timeout", {"80 01 20 00 00 00 04 05"}}}},
    {"UnknownIndex", {{"40 00 30 00 00 00 00 00", {"80 00 30 00 00 00 02 06"}}}},
    {"UnknownSubindex", {{"40 00 20 07 00 00 00 00", {"80 00 20 07 11 00 09 06"}}}},
};
// A 41 initiate answer gives the size in bytes 4 to 7, 0x0A for ten bytes. A segment's first byte
// holds the toggle in 0x10, the unused count in bits 1 to 3 and the last flag in bit 0. So 19 is
// toggle 1, 4 unused and last, carrying 3 of 10 bytes; 11 carries the last 7 of 14, and 0F carries
// none. After an abort or timeout the server is idle, so the next segment request gets the idle
// abort with a zeroed index.
INSTANTIATE_TEST_SUITE_P(Upload, SdoServerTest, ::testing::ValuesIn(kUploads), case_name);

// Segmented downloads: toggle checked, size checked, access checked at the write.
const std::vector<Case> kSegmentedDownloads{
    {"TenBytesSized",
     {{"21 00 20 01 0A 00 00 00", {kOk}},
      {"00 01 02 03 04 05 06 07", {"20 00 00 00 00 00 00 00"}},
      {"19 08 09 0A 00 00 00 00", {"30 00 00 00 00 00 00 00"}}},
     {{{0x2000, 1}, "01 02 03 04 05 06 07 08 09 0A"}}},
    {"Unsized",
     {{"20 00 20 01 00 00 00 00", {kOk}}, {"07 01 02 03 04 00 00 00", {"20 00 00 00 00 00 00 00"}}},
     {{{0x2000, 1}, "01 02 03 04"}}},
    {"ToggleNotAlternated",
     {{"21 00 20 01 0A 00 00 00", {kOk}},
      {"00 01 02 03 04 05 06 07", {"20 00 00 00 00 00 00 00"}},
      {"09 08 09 0A 00 00 00 00", {"80 00 20 01 00 00 03 05"}}},
     {{{0x2000, 1}, "00"}}},
    {"FirstToggleMustBeZero",
     {{"21 00 20 01 03 00 00 00", {kOk}},
      {"19 08 09 0A 00 00 00 00", {"80 00 20 01 00 00 03 05"}}}},
    {"MoreThanIndicated",
     {{"21 00 20 01 0A 00 00 00", {kOk}},
      {"00 01 02 03 04 05 06 07", {"20 00 00 00 00 00 00 00"}},
      {"17 08 09 0A 0B 00 00 00", {"80 00 20 01 10 00 07 06"}}},
     {{{0x2000, 1}, "00"}}},
    {"ReadOnly",
     {{"21 03 20 01 04 00 00 00", {"60 03 20 01 00 00 00 00"}},
      {"07 09 00 00 00 00 00 00", {"80 03 20 01 02 00 01 06"}}},
     {{{0x2003, 1}, "01 00 00 00"}}},
    {"UnknownIndexAtTheWrite",
     {{"21 00 30 00 01 00 00 00", {"60 00 30 00 00 00 00 00"}},
      {"0D 09 00 00 00 00 00 00", {"80 00 30 00 00 00 02 06"}}}},
    {"IndicatedAboveOneMiB", {{"21 00 20 01 01 00 10 00", {"80 00 20 01 05 00 04 05"}}}},
    {"OneMiBIndicatedIsTaken",
     {{"21 00 20 01 00 00 10 00", {kOk}}, {"80 00 20 01 00 00 00 00", {}}}},
    {"OtherCommandInTransfer",
     {{"21 00 20 01 0A 00 00 00", {kOk}},
      {"40 00 20 01 00 00 00 00", {"80 00 20 01 01 00 04 05"}}}},
    {"ClientAbortEndsItUnanswered",
     {{"21 00 20 01 0A 00 00 00", {kOk}},
      {"80 00 20 01 00 00 00 08", {}},
      {"00 01 02 03 04 05 06 07", {"80 01 02 03 01 00 04 05"}}}},
    {"Timeout", {{"21 00 20 01 0A 00 00 00", {kOk}}, {"timeout", {"80 00 20 01 00 00 04 05"}}}},
};
// Each segment is answered with 20 or 30, which echoes its toggle. The size from the initiate is
// checked against the bytes received: 7 + 4 = 11 > 10 gives 0x06070010. Access is checked only at
// the write, so a read-only or unknown entry is accepted at initiate and refused at the last
// segment. A size above 0x00100000 is refused at once, while exactly 0x00100000 is taken. With no
// transfer open, an abort echoes bytes 1 to 3 of the request as index and subindex.
INSTANTIATE_TEST_SUITE_P(SegmentedDownload, SdoServerTest, ::testing::ValuesIn(kSegmentedDownloads),
                         case_name);

// Block downloads: sequence numbers, the n unused bytes of the end, size and CRC before the
// write.
const std::vector<Case> kBlockDownloads{
    {"FourteenBytesWithCrc",
     {{"C6 00 20 01 0E 00 00 00", {"A4 00 20 01 7F 00 00 00"}},
      {"01 01 02 03 04 05 06 07", {}},
      {"82 08 09 0A 0B 0C 0D 0E", {"A2 02 7F 00 00 00 00 00"}},
      {"C1 92 9B 00 00 00 00 00", {"A1 00 00 00 00 00 00 00"}}},
     {{{0x2000, 1}, "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E"}}},
    {"UnusedBytesStripped",
     {{"C2 00 20 01 0A 00 00 00", {"A4 00 20 01 7F 00 00 00"}},
      {"01 01 02 03 04 05 06 07", {}},
      {"82 08 09 0A 00 00 00 00", {"A2 02 7F 00 00 00 00 00"}},
      {"D1 00 00 00 00 00 00 00", {"A1 00 00 00 00 00 00 00"}}},
     {{{0x2000, 1}, "01 02 03 04 05 06 07 08 09 0A"}}},
    {"EmptyValue",
     {{"C2 00 20 01 00 00 00 00", {"A4 00 20 01 7F 00 00 00"}},
      {"81 00 00 00 00 00 00 00", {"A2 01 7F 00 00 00 00 00"}},
      {"DD 00 00 00 00 00 00 00", {"A1 00 00 00 00 00 00 00"}}},
     {{{0x2000, 1}, ""}}},
    {"CrcMismatchStoresNothing",
     {{"C6 00 20 01 0E 00 00 00", {"A4 00 20 01 7F 00 00 00"}},
      {"01 01 02 03 04 05 06 07", {}},
      {"82 08 09 0A 0B 0C 0D 0E", {"A2 02 7F 00 00 00 00 00"}},
      {"C1 93 9B 00 00 00 00 00", {"80 00 20 01 04 00 04 05"}}},
     {{{0x2000, 1}, "00"}}},
    {"SequenceNumberSkipped",
     {{"C0 00 20 01 00 00 00 00", {"A4 00 20 01 7F 00 00 00"}},
      {"01 01 02 03 04 05 06 07", {}},
      {"83 08 09 0A 0B 0C 0D 0E", {"80 00 20 01 03 00 04 05"}}}},
    {"SizeDiffersAfterStripping",
     {{"C2 00 20 01 0A 00 00 00", {"A4 00 20 01 7F 00 00 00"}},
      {"01 01 02 03 04 05 06 07", {}},
      {"82 08 09 0A 0B 00 00 00", {"A2 02 7F 00 00 00 00 00"}},
      {"CD 00 00 00 00 00 00 00", {"80 00 20 01 10 00 07 06"}}},
     {{{0x2000, 1}, "00"}}},
    {"ReadOnlyAtTheEnd",
     {{"C0 03 20 01 00 00 00 00", {"A4 03 20 01 7F 00 00 00"}},
      {"81 09 00 00 00 00 00 00", {"A2 01 7F 00 00 00 00 00"}},
      {"CD 00 00 00 00 00 00 00", {"80 03 20 01 02 00 01 06"}}}},
    {"IndicatedAboveOneMiB", {{"C2 00 20 01 01 00 10 00", {"80 00 20 01 05 00 04 05"}}}},
    {"EndRequestInIdle", {{"C1 00 20 01 00 00 00 00", {"80 00 20 01 01 00 04 05"}}}},
    {"OtherCommandForTheEnd",
     {{"C0 00 20 01 00 00 00 00", {"A4 00 20 01 7F 00 00 00"}},
      {"81 09 00 00 00 00 00 00", {"A2 01 7F 00 00 00 00 00"}},
      {"A1 00 00 00 00 00 00 00", {"80 00 20 01 01 00 04 05"}}}},
    {"ClientAbortIsNoLastSegment",
     {{"C0 00 20 01 00 00 00 00", {"A4 00 20 01 7F 00 00 00"}}, {"80 00 20 01 00 00 04 05", {}}},
     {{{0x2000, 1}, "00"}}},
    {"TimeoutBetweenSegments",
     {{"C0 00 20 01 00 00 00 00", {"A4 00 20 01 7F 00 00 00"}},
      {"01 01 02 03 04 05 06 07", {}},
      {"timeout", {"80 00 20 01 00 00 04 05"}}}},
    {"TimeoutBeforeTheEnd",
     {{"C0 00 20 01 00 00 00 00", {"A4 00 20 01 7F 00 00 00"}},
      {"81 09 00 00 00 00 00 00", {"A2 01 7F 00 00 00 00 00"}},
      {"timeout", {"80 00 20 01 00 00 04 05"}}}},
};
// The server's initiate answer offers 0x7F, or 127 segments per sub-block. A segment carries its
// sequence number in the low 7 bits and 0x80 if it is the last, and the A2 acknowledgement repeats
// the last sequence number received. The end request is C1 with the unused count in bits 2 to 4
// and then the CRC little-endian: D1 strips 4 bytes, CD 3 and DD 7, so 14 - 3 = 11 against a size
// of 10 is refused. The value is written only after size and CRC pass, so a failure leaves 00
// stored.
INSTANTIATE_TEST_SUITE_P(BlockDownload, SdoServerTest, ::testing::ValuesIn(kBlockDownloads),
                         case_name);

// Block uploads: the client's block size honoured, resends from ackseq + 1, the end's n and CRC.
const std::vector<Case> kBlockUploads{
    {"FourteenBytesWithCrc",
     {{"A4 04 20 00 7F 00 00 00", {"C6 04 20 00 0E 00 00 00"}},
      {"A3 00 00 00 00 00 00 00", {"01 41 42 43 44 45 46 47", "82 48 49 4A 4B 4C 4D 4E"}},
      {"A2 02 7F 00 00 00 00 00", {"C1 D6 38 00 00 00 00 00"}},
      {"A1 00 00 00 00 00 00 00", {}}}},
    {"TenBytesWithoutCrc",
     {{"A0 01 20 00 7F 00 00 00", {"C6 01 20 00 0A 00 00 00"}},
      {"A3 00 00 00 00 00 00 00", {"01 30 31 32 33 34 35 36", "82 37 38 39 00 00 00 00"}},
      {"A2 02 7F 00 00 00 00 00", {"D1 00 00 00 00 00 00 00"}},
      {"A1 00 00 00 00 00 00 00", {}}}},
    {"BlockSizeOne",
     {{"A0 04 20 00 01 00 00 00", {"C6 04 20 00 0E 00 00 00"}},
      {"A3 00 00 00 00 00 00 00", {"01 41 42 43 44 45 46 47"}},
      {"A2 01 01 00 00 00 00 00", {"81 48 49 4A 4B 4C 4D 4E"}},
      {"A2 01 05 00 00 00 00 00", {"C1 00 00 00 00 00 00 00"}},
      {"A1 00 00 00 00 00 00 00", {}}}},
    {"ResendFromAckseqPlusOne",
     {{"A0 04 20 00 02 00 00 00", {"C6 04 20 00 0E 00 00 00"}},
      {"A3 00 00 00 00 00 00 00", {"01 41 42 43 44 45 46 47", "82 48 49 4A 4B 4C 4D 4E"}},
      {"A2 01 02 00 00 00 00 00", {"81 48 49 4A 4B 4C 4D 4E"}},
      {"A2 00 02 00 00 00 00 00", {"81 48 49 4A 4B 4C 4D 4E"}},
      {"A2 01 02 00 00 00 00 00", {"C1 00 00 00 00 00 00 00"}},
      {"A1 00 00 00 00 00 00 00", {}}}},
    {"EmptyValue",
     {{"A4 02 20 00 7F 00 00 00", {"C6 02 20 00 00 00 00 00"}},
      {"A3 00 00 00 00 00 00 00", {"81 00 00 00 00 00 00 00"}},
      {"A2 01 7F 00 00 00 00 00", {"DD 00 00 00 00 00 00 00"}},
      {"A1 00 00 00 00 00 00 00", {}}}},
    {"BlockSize128", {{"A0 04 20 00 80 00 00 00", {"80 04 20 00 02 00 04 05"}}}},
    {"BlockSizeZero", {{"A0 04 20 00 00 00 00 00", {"80 04 20 00 02 00 04 05"}}}},
    {"AckBlockSizeZero",
     {{"A0 04 20 00 01 00 00 00", {"C6 04 20 00 0E 00 00 00"}},
      {"A3 00 00 00 00 00 00 00", {"01 41 42 43 44 45 46 47"}},
      {"A2 01 00 00 00 00 00 00", {"80 04 20 00 02 00 04 05"}}}},
    {"AckseqBeyondTheBlock",
     {{"A0 04 20 00 7F 00 00 00", {"C6 04 20 00 0E 00 00 00"}},
      {"A3 00 00 00 00 00 00 00", {"01 41 42 43 44 45 46 47", "82 48 49 4A 4B 4C 4D 4E"}},
      {"A2 03 7F 00 00 00 00 00", {"80 04 20 00 03 00 04 05"}}}},
    {"OtherCommandForTheStart",
     {{"A0 04 20 00 7F 00 00 00", {"C6 04 20 00 0E 00 00 00"}},
      {"A2 00 7F 00 00 00 00 00", {"80 04 20 00 01 00 04 05"}}}},
    {"OtherCommandForTheEnd",
     {{"A0 01 20 00 7F 00 00 00", {"C6 01 20 00 0A 00 00 00"}},
      {"A3 00 00 00 00 00 00 00", {"01 30 31 32 33 34 35 36", "82 37 38 39 00 00 00 00"}},
      {"A2 02 7F 00 00 00 00 00", {"D1 00 00 00 00 00 00 00"}},
      {"A3 00 00 00 00 00 00 00", {"80 01 20 00 01 00 04 05"}}}},
    {"InitiateWithSubcommand", {{"A1 04 20 00 7F 00 00 00", {"80 04 20 00 01 00 04 05"}}}},
    {"UnknownIndex", {{"A0 00 30 00 7F 00 00 00", {"80 00 30 00 00 00 02 06"}}}},
    {"ClientAbortWhileAcknowledging",
     {{"A0 04 20 00 7F 00 00 00", {"C6 04 20 00 0E 00 00 00"}},
      {"A3 00 00 00 00 00 00 00", {"01 41 42 43 44 45 46 47", "82 48 49 4A 4B 4C 4D 4E"}},
      {"80 04 20 00 00 00 04 05", {}}}},
    {"Timeout",
     {{"A0 04 20 00 7F 00 00 00", {"C6 04 20 00 0E 00 00 00"}},
      {"timeout", {"80 04 20 00 00 00 04 05"}}}},
};
// The client offers its block size in byte 4 of the initiate, and the server sends at most that
// many segments for each A3 or A2. Sizes 0 and 128 are refused with 0x05040002, whether in the
// initiate or in an acknowledgement. After A2 with ackseq k, the server resends from segment k +
// 1, renumbered from 1: with block size 2, ackseq 1 brings the second segment back as 81. A4 asks
// for the CRC in bytes 1 and 2 of the end frame; with A0 those bytes stay zero. An ackseq beyond
// the segments sent gives 0x05040003.
INSTANTIATE_TEST_SUITE_P(BlockUpload, SdoServerTest, ::testing::ValuesIn(kBlockUploads), case_name);

// Requests that open no transfer.
const std::vector<Case> kIdle{
    {"UnknownCommandSpecifier", {{"E0 00 20 01 00 00 00 00", {"80 00 20 01 01 00 04 05"}}}},
    {"SegmentRequestWithoutTransfer", {{"60 00 00 00 00 00 00 00", {"80 00 00 00 01 00 04 05"}}}},
    {"ClientAbortUnanswered", {{"80 00 20 01 00 00 04 05", {}}}},
    {"TimeoutWithoutTransfer", {{"timeout", {}}}},
    {"EmptyFrameDropped", {{"", {}}}},
};
// With no transfer open, an unknown specifier E0 and a lone segment request are aborted with
// 0x05040001. A client abort or a timeout gets no answer, and an empty frame is dropped.
INSTANTIATE_TEST_SUITE_P(Idle, SdoServerTest, ::testing::ValuesIn(kIdle), case_name);

TEST_P(SdoServerTest, Exchanges) {
  // Each parameter runs its exchanges in order on a fresh fixture, so every case starts with an
  // idle server and the initial dictionary.
  run(GetParam());
}

// A block transfer of `size` bytes through the machine, with a client block size of
// `block_size` for the upload.
class LongTransfers : public SdoServerTest {
 protected:
  // Byte i is i * 7 + 3 cut to 8 bits, so a dropped, doubled or shifted segment changes the data.
  std::vector<std::uint8_t> value(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
  }
  // Like exchange, but it returns the raw answers and skips the idle check, so a test can read
  // single bytes from them.
  std::vector<SdoPayload> send(const std::vector<std::uint8_t>& data) {
    std::vector<SdoPayload> answers;
    const auto action = server_.on_request(data, answers);
    if (const auto* write = std::get_if<canopen::SdoWrite>(&action))
      server_.on_write(dictionary_.write(*write), answers);
    if (const auto* read = std::get_if<canopen::SdoRead>(&action))
      server_.on_read(dictionary_.read(*read), answers);
    return answers;
  }
};

TEST_F(LongTransfers, BlockDownloadAcknowledgesEverySubBlock) {
  // 2000 = 285 × 7 + 5, so the last segment holds 5 bytes.
  const auto data = value(2000);  // 286 segments: sub-blocks of 127, 127 and 32
  const std::uint16_t crc = canopen::crc16_xmodem(data);
  // C6 asks for a block download with size and CRC, and D0 07 is the size 2000. A4 is the initiate
  // answer.
  EXPECT_EQ(send({0xC6, 0x00, 0x20, 0x01, 0xD0, 0x07, 0, 0})[0][0], 0xA4);
  std::uint8_t sequence = 0;
  std::vector<std::uint8_t> acknowledged;
  for (std::size_t offset = 0; offset < data.size(); offset += 7) {
    const bool last = offset + 7 >= data.size();
    std::vector<std::uint8_t> segment(8, 0);
    // Sequence numbers start at 1 and restart after each acknowledged sub-block; the last segment
    // also carries 0x80.
    segment[0] = static_cast<std::uint8_t>(++sequence | (last ? 0x80 : 0));
    for (std::size_t i = 0; i < 7 && offset + i < data.size(); ++i)
      segment[1 + i] = data[offset + i];
    const auto answers = send(segment);
    // Only a sub-block's 127th segment and the final segment get an answer: an A2 whose byte 1 is
    // the count received.
    if (sequence == 127 || last) {
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0][0], 0xA2);
      acknowledged.push_back(answers[0][1]);
      sequence = 0;
    } else {
      ASSERT_TRUE(answers.empty());
    }
  }
  EXPECT_EQ(acknowledged, (std::vector<std::uint8_t>{127, 127, 32}));
  // 2000 % 7 = 5, so (7 - 5) % 7 = 2 bytes of the last segment are unused. A multiple of 7 gives
  // 0.
  const auto unused = static_cast<std::uint8_t>((7 - data.size() % 7) % 7);
  const auto end =
      send({static_cast<std::uint8_t>(0xC1 | unused << 2), static_cast<std::uint8_t>(crc),
            static_cast<std::uint8_t>(crc >> 8), 0, 0, 0, 0, 0});
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0][0], 0xA1);
  EXPECT_EQ(dictionary_.entries.at({0x2000, 1}).bytes, data);
}

TEST_F(LongTransfers, BlockUploadOfManySubBlocks) {
  // 1000 = 142 × 7 + 6, so one byte of the last segment is unused.
  const auto data = value(1000);  // 143 segments
  dictionary_.entries[{0x2001, 0}].bytes = data;
  // A4 asks for a block upload of 0x2001 with a CRC, and byte 4 sets the block size to 100.
  EXPECT_EQ(send({0xA4, 0x01, 0x20, 0x00, 100, 0, 0, 0})[0][0], 0xC6);
  std::vector<SdoPayload> segments = send({0xA3, 0, 0, 0, 0, 0, 0, 0});
  std::vector<std::uint8_t> received;
  std::vector<std::size_t> block_lengths;
  for (;;) {
    ASSERT_FALSE(segments.empty());
    // Masking with 0xE3 hides the unused count in bits 2 to 4, so every end frame matches C1.
    if ((segments[0][0] & 0xE3) == 0xC1) {
      const std::size_t unused = (segments[0][0] >> 2) & 7;
      // The unused bytes came in with the last segment and are cut off here.
      received.resize(received.size() - unused);
      EXPECT_EQ(segments[0][1] | segments[0][2] << 8, canopen::crc16_xmodem(data));
      break;
    }
    block_lengths.push_back(segments.size());
    for (const auto& segment : segments)
      received.insert(received.end(), segment.begin() + 1, segment.end());
    // Acknowledging the whole block asks for the next one, with the block size kept at 100.
    segments = send({0xA2, static_cast<std::uint8_t>(segments.size()), 100, 0, 0, 0, 0, 0});
  }
  // 143 segments at 100 per block arrive as 100 and then 43.
  EXPECT_EQ(block_lengths, (std::vector<std::size_t>{100, 43}));
  EXPECT_EQ(received, data);
  // The final A1 gets no answer and closes the transfer.
  EXPECT_TRUE(send({0xA1, 0, 0, 0, 0, 0, 0, 0}).empty());
  EXPECT_EQ(server_.state(), SdoTransferState::Idle);
}

TEST_F(LongTransfers, DownloadsStopAtOneMiB) {
  // Segmented without a size: the segment that passes 1 MiB is refused.
  EXPECT_EQ(send({0x20, 0x00, 0x20, 0x01, 0, 0, 0, 0})[0][0], 0x60);
  std::vector<SdoPayload> answers;
  std::uint8_t toggle = 0;
  std::size_t segments = 0;
  do {
    // Each segment has its toggle in 0x10, no unused bytes and no last flag, so each one adds 7
    // bytes.
    answers = send({toggle, 1, 2, 3, 4, 5, 6, 7});
    toggle ^= 0x10;
    ++segments;
  } while (answers.size() == 1 && answers[0][0] != 0x80);
  // floor(limit / 7) segments fit, and the next one passes the limit, so the abort comes on
  // segment floor(limit / 7) + 1.
  EXPECT_EQ(segments, canopen::kSdoDownloadLimit / 7 + 1);
  EXPECT_EQ(hex_of({answers[0].begin(), answers[0].end()}), "80 00 20 01 05 00 04 05");

  // Block download without a size: likewise.
  EXPECT_EQ(send({0xC0, 0x00, 0x20, 0x01, 0, 0, 0, 0})[0][0], 0xA4);
  std::uint8_t sequence = 0;
  segments = 0;
  do {
    answers = send({++sequence, 1, 2, 3, 4, 5, 6, 7});
    // Sequence numbers wrap after 127, when the sub-block is acknowledged.
    if (sequence == 127) sequence = 0;
    ++segments;
  } while (answers.empty() || answers[0][0] == 0xA2);
  EXPECT_EQ(segments, canopen::kSdoDownloadLimit / 7 + 1);
  EXPECT_EQ(hex_of({answers[0].begin(), answers[0].end()}), "80 00 20 01 05 00 04 05");
  // The abort leaves the server idle.
  EXPECT_EQ(server_.state(), SdoTransferState::Idle);
}

TEST(SdoRequests, OnlyBaseDataFramesOnTheNodesRequestIdentifier) {
  using canopen::CanBaseId;
  using canopen::CanExtendedId;
  using canopen::CanFrame;
  const std::vector<std::uint8_t> data(8, 0x40);
  const auto base = [&](std::uint32_t id) {
    return CanFrame::make(CanBaseId::masked(id), data).value();
  };
  // Node 5's request identifier is 0x600 + 5. 0x585 is 0x580 + 5 and is not a request.
  EXPECT_TRUE(canopen::is_sdo_request(base(0x605), 5));
  EXPECT_FALSE(canopen::is_sdo_request(base(0x606), 5));
  EXPECT_FALSE(canopen::is_sdo_request(base(0x585), 5));
  EXPECT_FALSE(
      canopen::is_sdo_request(CanFrame::make(CanExtendedId::masked(0x605), data).value(), 5));
  // Bytes 0 to 3 make can_id 0x40000605: the right identifier, but with bit 30, the remote-request
  // flag, set. len is 8.
  std::array<std::uint8_t, 16> raw{0x05, 0x06, 0x00, 0x40, 8};  // RTR flag in bit 30
  EXPECT_FALSE(canopen::is_sdo_request(CanFrame::from_raw(raw).value(), 5));
}

TEST(Crc16, KnownVectorsAndBoostCrc) {
  const std::string check = "123456789";
  const std::span<const std::uint8_t> check_bytes(
      reinterpret_cast<const std::uint8_t*>(check.data()), check.size());
  // 0x31C3 is the check value of this CRC over the nine digits.
  EXPECT_EQ(canopen::crc16_xmodem(check_bytes), 0x31C3);
  // With no bytes, the CRC stays at its initial value 0.
  EXPECT_EQ(canopen::crc16_xmodem({}), 0x0000);
  // Split anywhere, the CRC goes on from where it stopped.
  EXPECT_EQ(
      canopen::crc16_xmodem(check_bytes.subspan(4), canopen::crc16_xmodem(check_bytes.first(4))),
      0x31C3);

  // A fixed seed gives the same random data on every run.
  std::mt19937 random(18);
  for (std::size_t size : {1u, 2u, 7u, 14u, 889u, 65536u}) {
    std::vector<std::uint8_t> data(size);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    // Width 16, polynomial 0x1021, initial value and final XOR 0, and no reflection: the XMODEM
    // parameters, which the function must match at every size.
    boost::crc_optimal<16, 0x1021, 0, 0, false, false> reference;
    reference.process_bytes(data.data(), data.size());
    EXPECT_EQ(canopen::crc16_xmodem(data), reference.checksum()) << size;
  }
}

}  // namespace
