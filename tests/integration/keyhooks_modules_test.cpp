// The derived objects of the I/O modules against a real server: the deadband filter per module
// and channel, the digital input bits and mask, and DO Write Bit reads and writes, including a
// write racing direct writes of DO Write Word and its replication.
#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "keyhooks_fixture.hpp"

namespace keyhooks_test {
namespace {

using testing::ElementsAre;

constexpr const char* kCallbackFailed = "01 04 08";

class KeyhooksModulesTest : public KeyhooksTest {
 protected:
  RedisServer::Options server_options() override {
    auto options = KeyhooksTest::server_options();
    options.modules.push_back({WRITER_PROBE_PATH, {}});
    options.modules.push_back({BIT_TOGGLER_PATH, {}});
    return options;
  }
  void SetUp() override {
    KeyhooksTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(add_keyhooks_objects({1, 2, 3}));
  }
  // Whether the server's output shows `text` within a few seconds.
  bool logged(const std::string& text) {
    return testsupport::wait_until(
        [&] { return server_->output_text().find(text) != std::string::npos; },
        std::chrono::seconds(5));
  }
};

TEST_F(KeyhooksModulesTest, DeadbandFiltersEachModuleAndChannelOnItsOwn) {
  for (unsigned n : {1u, 2u})
    for (std::uint8_t s = 1; s <= 8; ++s) {
      ASSERT_EQ(set(module_key(n, "AI Deadband"), s, 1.0f), "00");
      ASSERT_EQ(set(module_key(n, "AI Deadband Ref"), s, 100.0f), "00");
    }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    unsigned module;
    std::uint8_t channel;
    float input;
    const char* output;
  } steps[] = {
      {1, 1, 5.0f, "Real32(5)"},    // first read: memory taken as 0, outside [-1, 1]
      {1, 2, 0.5f, "Real32(0)"},    // channel 2 starts from its own memory, inside the band
      {1, 1, 5.5f, "Real32(5)"},    // channel 1 still remembers 5, not channel 2's 0
      {2, 1, 5.5f, "Real32(5.5)"},  // module 2 has a memory of its own
      {1, 1, 6.0f, "Real32(5)"},    // on the band's edge: kept
      {1, 1, 6.5f, "Real32(6.5)"}, {1, 2, 0.9f, "Real32(0)"}, {1, 3, nan, "Real32(nan)"},
      {1, 3, 0.5f, "Real32(0)"},  // after NaN the next input is compared with 0
      {2, 1, 5.0f, "Real32(5.5)"},
  };
  for (const auto& step : steps) {
    ASSERT_EQ(set(module_key(step.module, "AI Read Float"), step.channel, step.input), "00");
    EXPECT_EQ(value(module_key(step.module, "AI Float Mag"), step.channel), step.output)
        << "module " << step.module << " channel " << int(step.channel) << " input " << step.input;
  }
}

TEST_F(KeyhooksModulesTest, DigitalInputBitsAndMask) {
  ASSERT_EQ(set(module_key(1, "DI Read Word"), 1, std::uint16_t{0x0205}), "00");
  std::string bits;
  for (std::uint8_t s = 1; s <= 10; ++s)
    bits += value(module_key(1, "DI Read Bit"), s) == "Bool(true)" ? '1' : '0';
  EXPECT_EQ(bits, "1010000001");

  ASSERT_EQ(set(module_key(1, "DI Read Word"), 1, std::uint16_t{0x03FF}), "00");
  ASSERT_EQ(set(module_key(1, "DI Mask"), 1, true), "00");
  ASSERT_EQ(set(module_key(1, "DI Mask"), 10, true), "00");
  EXPECT_EQ(value(module_key(1, "DI Mag"), 1), "Uint16(510)");  // 0x01FE
  EXPECT_EQ(value(module_key(2, "DI Mag"), 1), "Uint16(0)");
}

TEST_F(KeyhooksModulesTest, DoWriteBitSetsOneBitOfTheWordAndReplicatesTheWord) {
  replicated();  // marks where this test's writes begin
  EXPECT_EQ(set(module_key(2, "DO Write Bit"), 4, true), "00");
  EXPECT_EQ(value(module_key(2, "DO Write Word"), 1), "Uint16(8)");
  EXPECT_EQ(value(module_key(2, "DO Write Bit"), 4), "Bool(true)");
  EXPECT_EQ(value(module_key(2, "DO Write Bit"), 3), "Bool(false)");
  // The nested write of the word reaches the append-only file; the bit itself stores nothing.
  const std::string word_key = module_key(2, "DO Write Word");
  const odstore::SetSubindexRequest word{word_key, true, 1, std::uint16_t{8}};
  EXPECT_THAT(replicated(),
              ElementsAre(odtest::Command{"SET_SUBINDEX", odstore::encode_to_string(word)}));

  // A value of another type is refused before the callback runs.
  EXPECT_EQ(set(module_key(2, "DO Write Bit"), 4, std::uint8_t{1}), "01 04 07");
  EXPECT_EQ(set(module_key(2, "DO Write Bit"), 1, true), "00");
  EXPECT_EQ(set(module_key(2, "DO Write Bit"), 4, false), "00");
  EXPECT_EQ(value(module_key(2, "DO Write Word"), 1), "Uint16(1)");

  // The word survives a restart as it was written.
  restart_server();
  EXPECT_EQ(value(module_key(2, "DO Write Word"), 1), "Uint16(1)");
  EXPECT_EQ(value(module_key(2, "DO Write Bit"), 1), "Bool(true)");
}

TEST_F(KeyhooksModulesTest, MissingSourcesFailTheRead) {
  ASSERT_EQ(client_->command({"DEL", module_key(3, "AI Deadband")}).integer, 1);
  EXPECT_EQ(value(module_key(3, "AI Float Mag"), 2), kCallbackFailed);
  EXPECT_TRUE(logged("Key does not exist"));
  ASSERT_EQ(client_->command({"DEL", module_key(3, "DO Write Word")}).integer, 1);
  EXPECT_EQ(set(module_key(3, "DO Write Bit"), 2, true), kCallbackFailed);
  EXPECT_EQ(value(module_key(3, "DO Write Bit"), 2), kCallbackFailed);
}

// A thread of another module toggles bit 1 through DO Write Bit while a client writes the whole
// word directly, 0x0100 and 0x0200 in turn. Every change of the word is either a direct write or
// a flip of bit 1 of the word as it was: a bit write that read the word before a direct write and
// stored after it would put back the other direct value's bit.
TEST_F(KeyhooksModulesTest, DoWriteBitRacingDirectWritesLosesNothing) {
  const std::string word_key = module_key(1, "DO Write Word");
  ASSERT_TRUE(client_->command({"WPROBE.OBSERVE", word_key}).is_ok());
  constexpr int kToggles = 20000;
  ASSERT_TRUE(
      client_
          ->command({"TOGGLER.START", module_key(1, "DO Write Bit"), "1", std::to_string(kToggles)})
          .is_ok());
  const std::string direct[2] = {odstore::encode_to_string(odstore::SetSubindexRequest{
                                     word_key, false, 1, std::uint16_t{0x0100}}),
                                 odstore::encode_to_string(odstore::SetSubindexRequest{
                                     word_key, false, 1, std::uint16_t{0x0200}})};
  // Direct writes for as long as the thread writes.
  while (client_->command({"TOGGLER.DONE"}).integer < kToggles) {
    for (int i = 0; i < 50; ++i) client_->append({"SET_SUBINDEX", direct[i % 2]});
    for (int i = 0; i < 50; ++i) ASSERT_EQ(odtest::hex_of(client_->get_reply()), "00");
  }
  const Reply joined = client_->command({"TOGGLER.JOIN"});
  ASSERT_EQ(joined.to_string(),
            Reply::array({Reply::number(kToggles), Reply::number(0)}).to_string());

  const Reply drained = client_->command({"WPROBE.DRAIN", word_key});
  ASSERT_TRUE(drained.is_array()) << drained.to_string();
  std::uint16_t previous = 0;
  std::size_t changes = 0;
  for (const Reply& note : drained[0].elements) {
    const std::string prefix = word_key + "|1|Uint16(";
    ASSERT_TRUE(note.str.starts_with(prefix)) << note.str;
    const auto word = static_cast<std::uint16_t>(std::stoul(note.str.substr(prefix.size())));
    EXPECT_TRUE(word == 0x0100 || word == 0x0200 || (word ^ previous) == 0x0001)
        << "change " << changes << ": " << previous << " -> " << word;
    previous = word;
    ++changes;
  }
  EXPECT_GT(changes, static_cast<std::size_t>(kToggles / 2));
  EXPECT_EQ(value(word_key, 1), "Uint16(" + std::to_string(previous) + ")");
}

}  // namespace
}  // namespace keyhooks_test
