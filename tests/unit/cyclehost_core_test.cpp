// The PLC host's texts and program data: UTF-8 faults and lossy decoding, IEC STRINGs, numbers
// and ports, log times, the execution-time window and the batch buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/utf8/utf8.hpp"
#include "cyclehost/iec.hpp"
#include "cyclehost/text.hpp"

namespace {

using namespace cyclehost;
using common::first_utf8_fault;
using common::utf8_fault_text;
using common::utf8_lossy;
using odstore::SubindexValue;

// `first_utf8_fault` reports the first fault only, and `utf8_lossy` puts U+FFFD in place of every
// bad part. A sequence cut by the end of input is "incomplete". A sequence broken by a
// non-continuation byte reports the length of its valid prefix: "E2 82 x" gives 2. Overlong,
// surrogate and above-range forms fail at their first byte and yield one replacement per byte.
TEST(CyclehostUtf8, FaultsAndLossyText) {
  struct Case {
    std::string bytes;
    std::string fault;  // "" when valid
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "", "plain"},
      {"caf\xC3\xA9", "", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "invalid utf-8 sequence of 1 bytes from index 1", "a" + r + "b"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2", "ab" + r},
      {"\xE2\x82"
       "x",
       "invalid utf-8 sequence of 2 bytes from index 0", r + "x"},
      {"\xF0\x9F\x98"
       "x",
       "invalid utf-8 sequence of 3 bytes from index 0", r + "x"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0", r + r},          // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0", r + r + r},  // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", r + r + r + r},
  };
  for (const Case& c : cases) {
    const auto fault = first_utf8_fault(c.bytes);
    EXPECT_EQ(fault ? utf8_fault_text(*fault) : "", c.fault) << c.bytes;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

// Sets the length separately from the body, so cases can give lengths that disagree with the text;
// the zeroed struct leaves the rest of the body zero.
IEC_STRING iec(std::uint8_t length, std::string_view body) {
  IEC_STRING s{};
  s.length = length;
  std::memcpy(s.body, body.data(), std::min<std::size_t>(body.size(), IEC_STRING_BODY));
  return s;
}

TEST(CyclehostIec, StringsInBothDirections) {
  // The length decides the text: 5 of "Hello world" gives "Hello", 0 gives empty, bad bytes become
  // U+FFFD, and 126 is accepted while 127 and 255 are refused.
  EXPECT_EQ(iec_string_to_text(iec(5, "Hello world")), "Hello");
  EXPECT_EQ(iec_string_to_text(iec(0, "x")), "");
  EXPECT_EQ(iec_string_to_text(iec(3,
                                   "a\xFF"
                                   "b")),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(iec_string_to_text(iec(126, std::string(126, 'z'))), std::string(126, 'z'));
  EXPECT_FALSE(iec_string_to_text(iec(127, "x")));
  IecText text;
  EXPECT_FALSE(text.parse(iec(255, "x")));
  const IEC_STRING name = iec(3, "App/x");
  ASSERT_TRUE(text.parse(name));
  EXPECT_EQ(text.view(), "App");

  // A longer text is cut at byte 126, also inside a character; the rest of the body is zero.
  IEC_STRING out;
  // Filling with 0x55 first shows that the conversion zeroes every body byte past the text.
  std::memset(&out, 0x55, sizeof out);
  // 125 + 2 + 70 bytes are cut at 126, which keeps the first byte of the two-byte character, as
  // with frames.
  text_to_iec_string(std::string(125, 'a') + "\xC3\xA9" + std::string(70, 'b'), out);
  EXPECT_EQ(out.length, 126);
  EXPECT_EQ(std::string_view(out.body, 126), std::string(125, 'a') + "\xC3");
  text_to_iec_string("hi", out);
  EXPECT_EQ(out.length, 2);
  EXPECT_EQ(std::string(out.body, 126), "hi" + std::string(124, '\0'));

  // Of these names, only "App/Values" skips the check; the lower-case prefix, a bare "Ap" and a
  // longer name all need it.
  EXPECT_FALSE(access_check_for("App/Values"));
  EXPECT_TRUE(access_check_for("app/Values"));
  EXPECT_TRUE(access_check_for("Ap"));
  EXPECT_TRUE(access_check_for("User Application/Control"));
}

TEST(CyclehostText, NumbersAndPorts) {
  // `parse_unsigned` accepts one leading '+' and digits only, up to the given maximum. Signs
  // alone, '-', spaces, trailing letters and values above the maximum fail.
  EXPECT_EQ(parse_unsigned("+3", 255), 3u);
  EXPECT_EQ(parse_unsigned("255", 255), 255u);
  EXPECT_EQ(parse_unsigned("4294967295", 0xFFFFFFFFu), 0xFFFFFFFFu);
  // "4294967296" gets the 32-bit maximum as its limit, so it fails by exceeding 32 bits and not by
  // exceeding 255.
  for (const char* bad : {"", "+", "-", "-1", "256", "x", "1x", "++1", " 1", "4294967296"})
    EXPECT_FALSE(parse_unsigned(bad, std::string_view(bad) == "4294967296" ? 0xFFFFFFFFu : 255))
        << bad;

  // A port takes an optional '+' and must fit 16 bits; absent or invalid text gives the same
  // default.
  EXPECT_EQ(erpc_port_from("+8080"), 8080);
  EXPECT_EQ(erpc_port_from("65535"), 65535);
  EXPECT_EQ(erpc_port_from(std::nullopt), 61194);
  for (const char* bad : {"65536", "-1", "80a", "+", "-", ""})
    EXPECT_EQ(erpc_port_from(bad), 61194) << bad;

  // The directory and the name are joined with one slash, whether or not the directory ends in
  // one; an empty directory gives a path from the root.
  EXPECT_EQ(workdir_path("/w", "lasttransferedPLC.md5"), "/w/lasttransferedPLC.md5");
  EXPECT_EQ(workdir_path("/w/", "x.so"), "/w/x.so");
  EXPECT_EQ(workdir_path("", "lasttransferedPLC.md5"), "/lasttransferedPLC.md5");
}

TEST(CyclehostText, LogTimesAndReplyLines) {
  // The fraction drops trailing zeros (250000000 ns gives .25) and is left out at zero. 5 ns keeps
  // all nine digits, and 1500000000 ns carries a whole second into the seconds.
  EXPECT_EQ(rfc3339(1709622489, 250000000), "2024-03-05T07:08:09.25Z");
  EXPECT_EQ(rfc3339(1, 0), "1970-01-01T00:00:01Z");
  EXPECT_EQ(rfc3339(0, 5), "1970-01-01T00:00:00.000000005Z");
  EXPECT_EQ(rfc3339(0, 1500000000), "1970-01-01T00:00:01.5Z");
  // A CR LF pair becomes two spaces, because each line-break byte becomes one space.
  EXPECT_EQ(one_line("a\r\nb\nc"), "a  b c");
}

TEST(CyclehostExecTime, WindowOfThirty) {
  ExecTimeWindow window;
  ExecTimeWindow::Figures f{};
  // A window of 30 keeps 2..31 after 31 samples, so the average is (2 + 31) / 2 = 16.5 and the
  // maximum is 31.
  for (int i = 1; i <= 31; ++i) f = window.add(i);
  EXPECT_DOUBLE_EQ(f.average, 16.5);
  EXPECT_DOUBLE_EQ(f.maximum, 31.0);
  for (int i = 0; i < 30; ++i) f = window.add(0.0);
  EXPECT_DOUBLE_EQ(f.maximum, 0.0);
  EXPECT_DOUBLE_EQ(f.average, 0.0);

  // A NaN or an outlier counts only while it is in the window.
  f = window.add(std::numeric_limits<double>::quiet_NaN());
  // The NaN joins 29 zeros and makes the average NaN. It and 1e300 both leave once 30 twos have
  // been added after them.
  EXPECT_TRUE(std::isnan(f.average));
  f = window.add(1e300);
  for (int i = 0; i < 30; ++i) f = window.add(2.0);
  EXPECT_DOUBLE_EQ(f.average, 2.0);
  EXPECT_DOUBLE_EQ(f.maximum, 2.0);
}

TEST(CyclehostBatch, FailedEntriesTakeNoRoom) {
  // The entries are laid out in order, and a failed entry takes no room. Here the BOOL takes 4
  // bytes at 0, the LREAL 8 at 4, the STRING 128 at 12 (a length byte, then the body), the
  // mismatched UDINT none, and the INT 4 at 140, which makes 144 used.
  const std::uint8_t types[] = {DB_TYPE_DINT,   DB_TYPE_BOOL,  DB_TYPE_LREAL,
                                DB_TYPE_STRING, DB_TYPE_UDINT, DB_TYPE_INT};
  unsigned char values[512];
  // The 0xAA fill shows which bytes were written, such as the zero after "text".
  std::memset(values, 0xAA, sizeof values);
  DbResultCode results[6] = {};
  BatchOutput out(types, values, results);
  out.fail(0, DB_NO_SUBINDEX);
  out.put(1, SubindexValue(true));
  out.put(2, SubindexValue(2.5));
  out.put(3, SubindexValue(std::string("text")));
  out.put(4, SubindexValue(std::int32_t{7}));  // not the entry's type
  out.put(5, SubindexValue(std::int16_t{-2}));
  EXPECT_EQ(std::vector<DbResultCode>(results, results + 6),
            (std::vector<DbResultCode>{DB_NO_SUBINDEX, 0, 0, 0, DB_TYPE_MISMATCH, 0}));
  EXPECT_EQ(values[0], 1);  // the BOOL in the first slot
  double real;
  std::memcpy(&real, values + 4, 8);
  EXPECT_EQ(real, 2.5);
  EXPECT_EQ(values[12], 4);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(values) + 13, 4), "text");
  EXPECT_EQ(values[13 + 4], 0);
  std::int16_t small;
  std::memcpy(&small, values + 12 + 128, 2);
  EXPECT_EQ(small, -2);
  EXPECT_EQ(out.used(), 4u + 8u + 128u + 4u);
}

TEST(CyclehostBatch, ReadsValuesSlotAfterSlot) {
  // The read side uses the same slots: LINT 8 bytes at 0, REAL 4 at 8, STRING 128 at 12, BOOL at
  // 140.
  unsigned char values[256] = {};
  const std::int64_t big = -5;
  const float real = 1.5f;
  std::memcpy(values, &big, 8);
  std::memcpy(values + 8, &real, 4);
  IEC_STRING s = iec(2, "ok");
  std::memcpy(values + 12, &s, sizeof s);
  values[12 + 128] = 2;  // BOOL: nonzero is true
  const std::uint8_t types[] = {DB_TYPE_LINT, DB_TYPE_REAL, DB_TYPE_STRING, DB_TYPE_BOOL};
  std::vector<SubindexValue> read;
  ASSERT_TRUE(read_batch(4, types, values, read));
  EXPECT_EQ(read, (std::vector<SubindexValue>{std::int64_t{-5}, 1.5f, std::string("ok"), true}));

  const std::uint8_t unknown[] = {DB_TYPE_BOOL, 10};
  // An unknown type code fails the whole batch, as does a STRING whose length byte of 200 exceeds
  // the 126-byte limit.
  EXPECT_FALSE(read_batch(2, unknown, values, read));
  values[0] = 200;  // a STRING whose length byte exceeds the body
  const std::uint8_t string_only[] = {DB_TYPE_STRING};
  EXPECT_FALSE(read_batch(1, string_only, values, read));
  // A batch of zero entries succeeds, and by then `read` holds no values.
  EXPECT_TRUE(read_batch(0, string_only, values, read));
  EXPECT_TRUE(read.empty());
}

}  // namespace
