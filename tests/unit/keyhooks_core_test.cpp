// The parsers and records of the device callbacks: dotted packing, the INI document, the network
// settings from both sources and their edits, board detection, status figures, the deadband
// filter, whole-file replacement and child programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "keyhooks/board.hpp"
#include "keyhooks/child.hpp"
#include "keyhooks/deadband.hpp"
#include "keyhooks/dotted.hpp"
#include "keyhooks/file_io.hpp"
#include "keyhooks/ini.hpp"
#include "keyhooks/netconf.hpp"
#include "keyhooks/status.hpp"

namespace keyhooks {
namespace {

// Puts a in the lowest byte and d in the highest, the order parse_dotted_u32 is expected to use.
// For example, packed(10, 0, 0, 1) is 0x0100000A.
constexpr std::uint32_t packed(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return a | std::uint32_t{b} << 8 | std::uint32_t{c} << 16 | std::uint32_t{d} << 24;
}

TEST(DottedTest, PacksFirstPartIntoLowByteAndPadsInFront) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"192.168.1.10", packed(192, 168, 1, 10)},
      {"1.4", packed(0, 0, 1, 4)},
      {"1.4.2", packed(0, 1, 4, 2)},
      {"7", packed(0, 0, 0, 7)},
      {"+1.+2.3.4", packed(1, 2, 3, 4)},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"1.2.3.4.5", std::nullopt},
      {"1..2", std::nullopt},
      {"256.1", std::nullopt},
      {"", std::nullopt},
      {"1.2.", std::nullopt},
      {"a.b", std::nullopt},
      {"-1.2", std::nullopt},
      {" 1.2", std::nullopt},
  };
  // Fewer than four parts are padded with zero bytes in front, so "1.4" reads as 0.0.1.4. A
  // leading plus is accepted, but empty parts, a trailing dot, parts over 255, a minus, letters, a
  // leading space and a fifth part give nullopt.
  for (const auto& c : cases) EXPECT_EQ(parse_dotted_u32(c.text), c.value) << c.text;
  EXPECT_EQ(render_dotted_u32(packed(10, 0, 0, 1)), "10.0.0.1");
  // An arbitrary value survives rendering and parsing unchanged.
  EXPECT_EQ(parse_dotted_u32(render_dotted_u32(0x12345678)), 0x12345678u);
}

TEST(DottedTest, MasksFromPrefixesAndBitCounts) {
  // packed_mask(n) sets the n highest bits of the dotted form, so 17 gives 255.255.128.0.
  EXPECT_EQ(packed_mask(24), packed(255, 255, 255, 0));
  EXPECT_EQ(packed_mask(17), packed(255, 255, 128, 0));
  EXPECT_EQ(packed_mask(0), 0u);
  EXPECT_EQ(packed_mask(32), 0xFFFFFFFFu);
  EXPECT_EQ(mask_bits(packed(255, 0, 255, 0)), 16u);
}

TEST(IniTest, KeepsOrderCommentsAndRepeatedKeysThroughAReadWriteCycle) {
  const std::string text =
      "# leading comment\n[Match]\nName=lan1\n\n[Network]\n; a comment\nAddress=192.168.1.10/24\n"
      "DNS=10.0.0.1\nDNS=10.0.0.2\nGateway : 192.168.1.1\n\n[Route]\nGateway=10.0.0.254\n";
  const IniDocument doc = IniDocument::parse(text);
  // Rendering turns "Gateway : ..." into "Gateway=...", adds a blank line before each section
  // after the first line, and keeps comments and both DNS entries in their order.
  EXPECT_EQ(doc.render(),
            "# leading comment\n\n[Match]\nName=lan1\n\n[Network]\n; a comment\n"
            "Address=192.168.1.10/24\nDNS=10.0.0.1\nDNS=10.0.0.2\nGateway=192.168.1.1\n\n"
            "[Route]\nGateway=10.0.0.254\n");
  // Parsing the rendered text must give an equal document, so a second cycle changes nothing.
  EXPECT_EQ(IniDocument::parse(doc.render()), doc);
  ASSERT_NE(doc.get("Network", "DNS"), nullptr);
  // With repeated keys, get returns the first value.
  EXPECT_EQ(*doc.get("Network", "DNS"), "10.0.0.1");
  EXPECT_EQ(*doc.get("Route", "Gateway"), "10.0.0.254");
  // Section names are matched case-sensitively.
  EXPECT_EQ(doc.get("network", "DNS"), nullptr);
}

TEST(IniTest, SetsRemovesAndAddsSections) {
  IniDocument doc = IniDocument::parse("[Network]\nDHCP=yes\nAddress=1.2.3.4/8\nDHCP=no\n");
  // Every DHCP entry in the section goes, both the "yes" and the later "no".
  doc.remove_key("Network", "DHCP");
  doc.set("Network", "Gateway", "1.1.1.1");
  // set overwrites an existing key where it stands, while the new Gateway above was appended after
  // it and the missing Link section is created at the end.
  doc.set("Network", "Address", "5.6.7.8/16");
  doc.set("Link", "MTU", "1400");
  EXPECT_EQ(doc.render(), "[Network]\nAddress=5.6.7.8/16\nGateway=1.1.1.1\n\n[Link]\nMTU=1400\n");
  doc.remove_section("Network");
  EXPECT_EQ(doc.render(), "[Link]\nMTU=1400\n");
  EXPECT_EQ(IniDocument::parse("").render(), "");
}

TEST(IniTest, ReplacesASectionInItsPlace) {
  // Both Network sections of the source are carried over together.
  const auto from = IniDocument::parse("[Match]\nName=x\n[Network]\nA=1\n[Network]\nB=2\n");
  const struct {
    const char* before;
    const char* after;
  } cases[] = {
      {"[Match]\nName=lan1\n[Network]\nDHCP=yes\n[Route]\nGateway=1.1.1.1\n",
       "[Match]\nName=lan1\n\n[Network]\nA=1\n\n[Network]\nB=2\n\n[Route]\nGateway=1.1.1.1\n"},
      {"[Network]\nC=3\n[Link]\nMTU=1400\n[Network]\nD=4\n",
       "[Network]\nA=1\n\n[Network]\nB=2\n\n[Link]\nMTU=1400\n"},
      {"[Link]\nMTU=1400\n", "[Link]\nMTU=1400\n\n[Network]\nA=1\n\n[Network]\nB=2\n"},
  };
  for (const auto& c : cases) {
    auto doc = IniDocument::parse(c.before);
    // The source sections take the place of the first Network section of the target and any later
    // Network sections are dropped. If there is none, they are appended at the end, as the third
    // case shows.
    doc.replace_section("Network", from);
    EXPECT_EQ(doc.render(), c.after) << c.before;
  }
  auto doc = IniDocument::parse("[Match]\nName=lan1\n[Network]\nC=3\n");
  // Replacing with an empty document just removes the section.
  doc.replace_section("Network", IniDocument());
  EXPECT_EQ(doc.render(), "[Match]\nName=lan1\n");
}

TEST(NetconfTest, ReadsTheStaticConfiguration) {
  const struct {
    const char* network;
    std::uint32_t address, mask, gateway, dns1, dns2;
  } cases[] = {
      {"Address=192.168.1.10/24\nGateway=192.168.1.1\nDNS=10.0.0.1 10.0.0.2",
       packed(192, 168, 1, 10), packed(255, 255, 255, 0), packed(192, 168, 1, 1),
       packed(10, 0, 0, 1), packed(10, 0, 0, 2)},
      {"Address=10.1.2.3/0", packed(10, 1, 2, 3), 0, 0, 0, 0},
      {"Address=10.1.2.3/33", packed(10, 1, 2, 3), 0, 0, 0, 0},
      {"Address=10.1.2.3/ 16 /x", packed(10, 1, 2, 3), packed(255, 255, 0, 0), 0, 0, 0},
      {"Address=10.1.2.3", packed(10, 1, 2, 3), 0, 0, 0, 0},
      {"Address=bad/24\nDNS=10.0.0.1", 0, packed(255, 255, 255, 0), 0, packed(10, 0, 0, 1), 0},
      {"DNS=10.0.0.1  10.0.0.2", 0, 0, 0, packed(10, 0, 0, 1), 0},
      {"", 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto doc = IniDocument::parse(std::string("[Network]\n") + c.network);
    // Subindexes 2 to 6 read address, mask, gateway and the first and second DNS server. A value
    // that cannot be read gives 0.
    EXPECT_EQ(setting_from_ini(doc, 2), c.address) << c.network;
    EXPECT_EQ(setting_from_ini(doc, 3), c.mask) << c.network;
    EXPECT_EQ(setting_from_ini(doc, 4), c.gateway) << c.network;
    EXPECT_EQ(setting_from_ini(doc, 5), c.dns1) << c.network;
    EXPECT_EQ(setting_from_ini(doc, 6), c.dns2) << c.network;
  }
}

TEST(NetconfTest, EditsKeepTheOtherPartOfSharedEntries) {
  const struct {
    const char* before;
    std::uint8_t subindex;
    std::uint32_t value;
    const char* after;  // section Network as rendered, or the error
  } cases[] = {
      {"Address=192.168.1.10/24", 3, packed(255, 255, 0, 0), "Address=192.168.1.10/16\n"},
      {"Address=192.168.1.10/24", 3, packed(255, 0, 255, 0), "Address=192.168.1.10/16\n"},
      {"Address=192.168.1.10/24", 2, packed(10, 0, 0, 5), "Address=10.0.0.5/24\n"},
      {"Gateway=1.1.1.1", 2, packed(10, 0, 0, 5), "Gateway=1.1.1.1\nAddress=10.0.0.5/\n"},
      {"Address=10.0.0.5/", 3, packed(255, 255, 255, 0), "Address=10.0.0.5/24\n"},
      {"", 3, packed(255, 255, 255, 0), "Error parsing address"},
      {"Gateway=1.1.1.1", 4, packed(192, 168, 0, 1), "Gateway=192.168.0.1\n"},
      {"DNS=10.0.0.1 10.0.0.2", 6, packed(9, 9, 9, 9), "DNS=10.0.0.1 9.9.9.9\n"},
      {"DNS=10.0.0.1 10.0.0.2", 5, packed(9, 9, 9, 9), "DNS=9.9.9.9 10.0.0.2\n"},
      {"", 5, packed(9, 9, 9, 9), "DNS=9.9.9.9 \n"},
  };
  for (const auto& c : cases) {
    auto doc = IniDocument::parse(std::string("[Network]\n") + c.before);
    const auto applied = apply_setting(doc, c.subindex, c.value);
    const std::string result = applied ? doc.render() : applied.error();
    // On success the whole rendered document is compared with the section header added in front;
    // on failure only the error text is compared.
    EXPECT_EQ(result, applied ? std::string("[Network]\n") + c.after : c.after) << c.before;
  }
}

TEST(NetconfTest, DhcpDocumentAndStaticPart) {
  const auto doc =
      IniDocument::parse("[Match]\nName=lan1\n[Network]\nDHCP=yes\nAddress=1.2.3.4/8\n");
  EXPECT_TRUE(dhcp_in(doc));
  // DHCP is detected only by the exact text "yes".
  EXPECT_FALSE(dhcp_in(IniDocument::parse("[Network]\nDHCP=Yes\n")));
  // static_part keeps everything but the DHCP key, while dhcp_document keeps Match and reduces
  // Network to DHCP=yes.
  EXPECT_EQ(static_part(doc).render(), "[Match]\nName=lan1\n\n[Network]\nAddress=1.2.3.4/8\n");
  EXPECT_EQ(dhcp_document(doc).render(), "[Match]\nName=lan1\n\n[Network]\nDHCP=yes\n");
  const auto current =
      IniDocument::parse("[Match]\nName=lan9\n[Network]\nDHCP=yes\n[Link]\nMTUBytes=1400\n");
  // The Match and Link sections come from the current file (lan9), and the Network section comes
  // from the static part of the stored document.
  EXPECT_EQ(static_document(current, doc).render(),
            "[Match]\nName=lan9\n\n[Network]\nAddress=1.2.3.4/8\n\n[Link]\nMTUBytes=1400\n");
}

TEST(NetconfTest, ReadsNetworkctlJson) {
  const std::string live = R"({"Name": "lan1",
    "Addresses": [{"Address": [10, 1, 2, 3], "PrefixLength": 20, "ConfigProvider": [10, 1, 0, 1]}],
    "DNS": [{"Family": 2, "Address": [8, 8, 4, 4]}]}
  )";
  EXPECT_EQ(*setting_from_json(live, 2), packed(10, 1, 2, 3));
  EXPECT_EQ(*setting_from_json(live, 3), packed(255, 255, 240, 0));
  EXPECT_EQ(*setting_from_json(live, 4), packed(10, 1, 0, 1));
  EXPECT_EQ(*setting_from_json(live, 5), packed(8, 8, 4, 4));
  EXPECT_EQ(*setting_from_json(live, 6), 0u);

  // Malformed values read 0; output that is not one JSON document fails with the parser's text.
  const char* zero_cases[] = {
      R"({})",
      R"({"Addresses": []})",
      R"({"Addresses": [{"Address": [10, 1, 2], "PrefixLength": 33}]})",
      R"({"Addresses": [{"Address": [10, 1, 2, 256], "PrefixLength": -1}]})",
      R"({"Addresses": [{"Address": "10.1.2.3", "PrefixLength": 8.0}]})",
      R"({"Addresses": [{"Address": [1, 2, 3, 4.5]}], "DNS": [1]})",
      R"([1, 2])",
  };
  // Arrays of the wrong length, elements over 255, strings, non-integer numbers, prefixes outside
  // the range and a top-level array all read as 0 rather than failing.
  for (const char* json : zero_cases) {
    EXPECT_EQ(*setting_from_json(json, 2), 0u) << json;
    EXPECT_EQ(*setting_from_json(json, 3), 0u) << json;
    EXPECT_EQ(*setting_from_json(json, 5), 0u) << json;
  }
  // An empty text, an unfinished object, two documents and trailing text all fail with the
  // parser's "parse error" text.
  for (const char* bad : {"", "{", "{} {}", "{}x"}) {
    const auto r = setting_from_json(bad, 2);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error(), testing::HasSubstr("parse error")) << bad;
  }
}

TEST(BoardTest, MatchesTheBoardTableInOrder) {
  // A reading of 350 or NaN matches no board, while 1000 and 760 match different models.
  EXPECT_EQ(match_board(350.0f), nullptr);
  EXPECT_EQ(match_board(std::numeric_limits<float>::quiet_NaN()), nullptr);
  ASSERT_NE(match_board(250.0f), nullptr);
  EXPECT_EQ(match_board(250.0f)->board_version, "1.1");
  EXPECT_EQ(match_board(1000.0f)->board_version, "1.4");
  EXPECT_EQ(match_board(1000.0f)->model, "BRD-qA");
  EXPECT_EQ(match_board(760.0f)->model, "BRD-qB");
  // Only the third dotted part is replaced by the given number.
  EXPECT_EQ(product_code_with("27.31.0.0", 7), "27.31.7.0");
}

// Builds one 8-byte OTP record: data in four little-endian bytes, then the index in two
// little-endian bytes, then the length and subindex bytes. For example, index 0x2001 is stored as
// 01 20.
std::string record_bytes(std::uint32_t data, std::uint16_t index, std::uint8_t len,
                         std::uint8_t subindex) {
  std::string b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(data >> (8 * i)));
  b.push_back(static_cast<char>(index));
  b.push_back(static_cast<char>(index >> 8));
  b.push_back(static_cast<char>(len));
  b.push_back(static_cast<char>(subindex));
  return b;
}

struct Scan {
  std::optional<std::uint32_t> code;
  std::vector<std::string> found;
};
Scan scan(const std::string& area, OtpKind kind) {
  std::size_t at = 0;
  Scan s;
  s.code = scan_otp(
      [&](unsigned char out[8]) {
        // Returning false once fewer than 8 bytes remain ends the read, so a partial record at the
        // end counts as the end of the area.
        if (area.size() - at < 8) return false;
        std::memcpy(out, area.data() + at, 8);
        at += 8;
        return true;
      },
      kind, [&](const OtpRecord& r) { s.found.push_back(render(r)); });
  return s;
}

TEST(BoardTest, OtpRunOfRecordsAtTheStartOfTheArea) {
  const std::string product5 = record_bytes(0x0005003C, 0x2001, 8, 2);
  const std::string product7 = record_bytes(0x0007FFFF, 0x2001, 8, 2);
  const std::string supply = record_bytes(0xABCD1234, 0x1027, 8, 1);
  const std::string other = record_bytes(0, 0, 0, 0);

  auto s = scan(product5 + product7 + other, OtpKind::ProductCode);
  // Within the run a later matching record wins, so product5 then product7 gives 7, and every
  // record of the run is reported in order with its index and data in lowercase hex.
  EXPECT_EQ(s.code, 7u);
  EXPECT_THAT(s.found, testing::ElementsAre("len: 8, index: 2001, subindex: 2, data: 0005003c",
                                            "len: 8, index: 2001, subindex: 2, data: 0007ffff"));
  // The run has to start at the first record; a non-matching record in front gives nothing.
  EXPECT_EQ(scan(other + product5 + other, OtpKind::ProductCode).code, std::nullopt);
  // Bits 2 to 5 must all be set.
  EXPECT_EQ(scan(record_bytes(0x00050038, 0x2001, 8, 2) + other, OtpKind::ProductCode).code,
            std::nullopt);
  // A run that reaches the end of the file gives nothing.
  EXPECT_EQ(scan(product5, OtpKind::ProductCode).code, std::nullopt);
  EXPECT_EQ(scan(product5 + "abc", OtpKind::ProductCode).code, std::nullopt);
  // The power supply kind takes 0x1234 from data 0xABCD1234, and a record of the other kind gives
  // nothing.
  EXPECT_EQ(scan(supply + other, OtpKind::PowerSupply).code, 0x1234u);
  EXPECT_EQ(scan(supply + other, OtpKind::ProductCode).code, std::nullopt);
}

TEST(BoardTest, UidVersionAndOverlay) {
  EXPECT_EQ(djb2(""), 5381u);
  // djb2 starts at 5381 and, for each character, multiplies by 33 and adds the character.
  EXPECT_EQ(djb2("a"), 5381u * 33 + 'a');
  EXPECT_EQ(uid_from_cpuinfo("processor\t: 0\nSerial\t\t: 0012ABCD\nSerial : other\n"),
            djb2("0012ABCD"));
  // The first Serial line is used and its value stops at the next colon; a Serial line without a
  // colon, or no Serial line, gives nullopt.
  EXPECT_EQ(uid_from_cpuinfo("Serial\t: a:b\n"), djb2("a"));
  EXPECT_EQ(uid_from_cpuinfo("Serial none\n"), std::nullopt);
  EXPECT_EQ(uid_from_cpuinfo("processor : 0\n"), std::nullopt);

  EXPECT_EQ(version_from_os_release("NAME=\"x\"\nVERSION=\"1.4.2\"\n"), packed(0, 1, 4, 2));
  // VERSION_ID is taken over VERSION and parsed like a dotted value, so "1.4" packs as 0.0.1.4.
  EXPECT_EQ(version_from_os_release("VERSION_ID=1.4\nVERSION=\"2.0\"\n"), packed(0, 0, 1, 4));
  // With a VERSION_CODENAME line ahead of an unquoted VERSION, nullopt is expected.
  EXPECT_EQ(version_from_os_release("VERSION_CODENAME=bookworm\nVERSION=1.4\n"), std::nullopt);
  EXPECT_EQ(version_from_os_release("NAME=x\n"), std::nullopt);

  EXPECT_EQ(with_overlay("LABEL a\n", "1.3"),
            "LABEL a\n\tFDTOVERLAYS /devicetree/brd-qa_v1_3.dtbo");
  // The overlay line is appended after a newline, and only when the text lacks one is a newline
  // added. The version's dots turn into underscores in the file name.
  EXPECT_EQ(with_overlay("LABEL a\n\tAPPEND root=/dev/x", "1.4"),
            "LABEL a\n\tAPPEND root=/dev/x\n\tFDTOVERLAYS /devicetree/brd-qa_v1_4.dtbo");
  EXPECT_EQ(with_overlay("", "1.1"), "\tFDTOVERLAYS /devicetree/brd-qa_v1_1.dtbo");
  // Any existing FDTOVERLAYS text, even in a comment, gives nullopt instead of a second line.
  EXPECT_EQ(with_overlay("# FDTOVERLAYS later\n", "1.1"), std::nullopt);
}

TEST(StatusTest, SupplyFlagHysteresis) {
  const struct {
    std::vector<float> readings;
    std::vector<int> flags;
  } cases[] = {
      {{1800, 1700, 2000, 2300, 1800}, {1, 0, 0, 1, 1}},
      {{1600, 2100, 2300}, {0, 0, 1}},
      {{std::numeric_limits<float>::quiet_NaN(), 2300, std::numeric_limits<float>::quiet_NaN()},
       {0, 1, 1}},
      {{1750, 2250, 2251}, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    bool initialised = false;
    std::uint8_t last = 0;
    std::vector<int> flags;
    for (const float v : c.readings) {
      // The first reading sets the flag on its own (1800 gives 1, 1750 gives 0). After that the
      // flag rises only above 2250 (2251, not 2250) and falls at 1700 while 1800 keeps it; NaN
      // gives 0 first and keeps the last flag later.
      last = supply_flag(initialised, last, v);
      initialised = true;
      flags.push_back(last);
    }
    EXPECT_EQ(flags, c.flags);
  }
}

TEST(StatusTest, UptimeCpuMemoryAndMounts) {
  // The fractional part of the first field is dropped, while NaN, negative and empty input give
  // nullopt.
  EXPECT_EQ(uptime_seconds("12345.67 54321.00\n"), 12345u);
  EXPECT_EQ(uptime_seconds("nan 1"), std::nullopt);
  EXPECT_EQ(uptime_seconds("-3 1"), std::nullopt);
  EXPECT_EQ(uptime_seconds(""), std::nullopt);

  const auto before = parse_cpu_times(
      "cpu  10 0 10 80 0 0 0 0 0 0\ncpu0 5 0 5 40 0 0 0 0 0 0\ncpu1 5 0 5 40 0 0 0 0 0 0\n"
      "intr 1 2\n");
  ASSERT_EQ(before.size(), 2u);
  // The aggregate "cpu" line and other lines are skipped. total sums all fields, 5 + 5 + 40 = 50,
  // and idle is the fourth field.
  EXPECT_EQ(before[0].total, 50u);
  EXPECT_EQ(before[0].idle, 40u);
  // cpu0 busy 50 % of 100 ticks, cpu1 did not move: mean 25 %.
  const auto after = parse_cpu_times("cpu0 30 0 30 90 0 0 0 0 0 0\ncpu1 5 0 5 40 0 0 0 0 0 0\n");
  EXPECT_EQ(cpu_load_percent(before, after), 25);
  // No time between the readings: 0 %, not a division by zero.
  EXPECT_EQ(cpu_load_percent(after, after), 0);
  EXPECT_EQ(cpu_load_percent({}, {}), 0);
  // cpu0 and cpu1 each go from total 50 to 100 with idle unchanged at 40, so each is 100 % busy,
  // and so is the mean.
  EXPECT_EQ(
      cpu_load_percent(before, parse_cpu_times("cpu0 55 0 5 40 0 0 0 0\ncpu1 55 0 5 40 0 0 0 0\n")),
      100);

  const auto m =
      parse_meminfo("MemTotal:  4194304 kB\nMemFree: 100 kB\nMemAvailable:  524288 kB\n");
  EXPECT_EQ(m.total, 4194304ull * 1024);
  EXPECT_EQ(m.available, 524288ull * 1024);
  // The values are given in kB and multiplied by 1024. Without MemAvailable, MemFree (2 kB, 2048
  // bytes) is used.
  EXPECT_EQ(parse_meminfo("MemTotal: 8 kB\nMemFree: 2 kB\n").available, 2048u);

  EXPECT_EQ(root_mount_point("proc /proc proc rw 0 0\n/dev/root / ext4 rw 0 0\n"), "/");
  EXPECT_EQ(root_mount_point("a /mnt/x\\040y ext4 rw 0 0\nb //. ext4 rw 0 0\n"), "//.");
  // The mount point of a line counts when is_root_path accepts it, so "//." does but "/.." and
  // "/root" do not, and no match gives nullopt.
  EXPECT_EQ(root_mount_point("a /.. ext4 rw 0 0\na /root ext4 rw 0 0\n"), std::nullopt);
  EXPECT_TRUE(is_root_path("/"));
  EXPECT_FALSE(is_root_path("/..."));
  // NaN clamps to 0 and values above the limit clamp to the limit.
  EXPECT_EQ(clamp_to_unsigned(std::nan(""), 100), 0u);
  EXPECT_EQ(clamp_to_unsigned(1e300, 100), 100u);
}

TEST(DeadbandTest, FiltersEachChannelAgainstItsOwnLastOutput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float d;
    float expected;
  } steps[] = {{5.0f, 5.0f}, {5.5f, 5.0f}, {6.5f, 6.5f}, {5.5f, 6.5f},
               {7.5f, 6.5f}, {nan, nan},   {0.5f, 0.0f}, {1.5f, 1.5f}};
  DeadbandMemory memory;
  for (const auto& step : steps) {
    // With band 1 and reference 100, the output follows the input only when it moves more than 1
    // from the last output, so 5.5 against 6.5 is held. NaN passes through, and the next 0.5 is
    // then held at 0, as on a fresh channel.
    const float out = memory.filter(2, 3, step.d, 1.0f, 100.0f);
    if (std::isnan(step.expected))
      EXPECT_TRUE(std::isnan(out));
    else
      EXPECT_EQ(out, step.expected) << step.d;
  }
  // Another channel and another module start from their own memory.
  EXPECT_EQ(memory.filter(2, 4, 0.5f, 1.0f, 100.0f), 0.0f);
  EXPECT_EQ(memory.filter(3, 3, 1.2f, 1.0f, 100.0f), 1.2f);
  EXPECT_EQ(memory.filter(2, 3, 1.6f, 1.0f, 100.0f), 1.5f);
  // Negative band or reference: the width is taken as positive; an infinite input passes.
  EXPECT_EQ(deadband_step(0.5f, 0.0f, -1.0f, 100.0f), 0.0f);
  EXPECT_EQ(deadband_step(INFINITY, 3.0f, 1.0f, 100.0f), INFINITY);
  // An infinite last output lets the finite input through.
  EXPECT_EQ(deadband_step(3.0f, INFINITY, 1.0f, 100.0f), 3.0f);
}

class FileTest : public testing::Test {
 protected:
  // A directory of its own: the cases run in parallel processes.
  void SetUp() override {
    std::string pattern = testing::TempDir() + "keyhooks_file_XXXXXX";
    // mkdtemp writes the created name into pattern, and TearDown removes the directory with
    // everything in it.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FileTest, ReplaceKeepsModeAndLeavesNoTemporaryFile) {
  const std::string path = dir_ + "/lan1.network";
  std::ofstream(path) << "old";
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(replace_file(path, "new text\n", 0644));
  EXPECT_EQ(*read_text_file(path), "new text\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // An existing file keeps its own mode, 0640, and not the 0644 passed in.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Exactly one entry in the directory shows that no temporary file was left next to the target.
  EXPECT_EQ(std::system(("test $(ls -A '" + dir_ + "' | wc -l) = 1").c_str()), 0);

  ASSERT_TRUE(replace_file(dir_ + "/fresh", "x", 0600));
  ASSERT_EQ(::stat((dir_ + "/fresh").c_str(), &st), 0);
  // A new file gets the mode that was passed in.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const auto failed = replace_file(dir_ + "/missing/file", "x", 0644);
  ASSERT_FALSE(failed);
  // The failure text carries the system error message.
  EXPECT_THAT(failed.error(), testing::HasSubstr("No such file or directory"));
}

TEST_F(FileTest, AKeptFileSeesWritesInPlaceAndReplacements) {
  const std::string path = dir_ + "/temp";
  std::ofstream(path) << "47250\n";
  KeptFile file(path);
  std::array<char, 64> buffer;
  EXPECT_EQ(*file.read(buffer), "47250\n");
  std::ofstream(path, std::ios::trunc) << "1\n";  // the same file, written again
  // The kept file sees both an in-place rewrite and a new file put at its path, and after removal
  // it reports the system error text.
  EXPECT_EQ(*file.read(buffer), "1\n");
  ASSERT_TRUE(replace_file(path, "52000\n", 0644));  // another file at the path
  EXPECT_EQ(*file.read(buffer), "52000\n");
  std::filesystem::remove(path);
  const auto gone = file.read(buffer);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "No such file or directory");
}

TEST_F(FileTest, ReadsFloatFiles) {
  const std::string path = dir_ + "/value";
  const struct {
    const char* text;
    std::optional<float> value;
  } cases[] = {{" 45123\n", 45123.0f}, {"-1.5", -1.5f},    {"1e3", 1000.0f},
               {"12x", std::nullopt},  {"", std::nullopt}, {"1 2", std::nullopt}};
  for (const auto& c : cases) {
    std::ofstream(path) << c.text;
    const auto r = read_f32_file(path);
    // Surrounding whitespace and an exponent are accepted, while trailing characters, empty text
    // and two numbers give the fixed parse error.
    if (c.value)
      EXPECT_EQ(*r, *c.value) << c.text;
    else
      EXPECT_EQ(r.error(), "failed to parse file as f32") << c.text;
  }
  EXPECT_EQ(read_f32_file(dir_ + "/none").error(), "No such file or directory");
}

TEST(ChildTest, OutputStatusTimeLimitAndSizeLimit) {
  const auto ok = run_child({"sh", "-c", "echo out; cat"});  // stdin is /dev/null: cat ends
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "out\n");

  const auto failed = run_child({"sh", "-c", "exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().failure, ChildFailure::Failed);
  // A non-zero exit is Failed, with the status rendered as text.
  EXPECT_EQ(failed.error().status, "exit status: 3");

  const auto killed = run_child({"sh", "-c", "kill -TERM $$"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().status, "signal: 15 (SIGTERM)");

  const auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output open: the limit still ends the wait.
  const auto slow = run_child({"sh", "-c", "sleep 5 & sleep 5"}, {std::chrono::milliseconds(200)});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().failure, ChildFailure::TimedOut);
  // The 200 ms limit has to end the wait well before the 5 s sleeps finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  const auto large =
      run_child({"head", "-c", "5000", "/dev/zero"}, {std::chrono::seconds(5), 4096});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().failure, ChildFailure::TooMuchOutput);
  // The second limit is a byte count: 5000 bytes exceed 4096, while exactly 4096 still succeeds.
  EXPECT_TRUE(run_child({"head", "-c", "4096", "/dev/zero"}, {std::chrono::seconds(5), 4096}));

  const auto missing = run_child({"no-such-program-anywhere"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().failure, ChildFailure::NotStarted);
}

}  // namespace
}  // namespace keyhooks
