// nodeherald's SDO server and emergencies end to end: the process against the real modules with
// the demo dictionary (node 1) and a test object at index 0x3000, driven by the test master on
// the CAN hub and watched in the dictionary.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "nodeherald_fixture.hpp"
#include "odstore_fixture.hpp"
#include "odweave/records.hpp"
#include "support/canopen_master.hpp"

namespace {

using namespace nhtest;
using odstore::Access;
using odstore::ObjectKind;
using testsupport::Bytes;
using testsupport::CanopenMaster;
using testsupport::CanPeer;
using testsupport::NmtCommand;
using testsupport::RawCanFrame;
using testsupport::SdoDone;
using testsupport::SdoFailure;

constexpr const char* kBlobKey = "Test/Blob";
constexpr std::uint16_t kBlobIndex = 0x3000;
constexpr const char* kErrorField = "CANopen/Pre-defined Error Field";

SdoFailure aborted(std::uint32_t code) {
  return SdoFailure{code, "aborted"};
}

Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Bytes blob(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
  return bytes;
}

class SdoTest : public NodeheraldTest {
 protected:
  void SetUp() override {
    NodeheraldTest::SetUp();
    client_ = std::make_unique<testsupport::RedisClient>(server_->client());
    // A writable and a read-only string at 0x3000 subindices 1 and 2.
    ASSERT_NO_FATAL_FAILURE(
        odtest::add_object(*client_, kBlobKey, ObjectKind::record(),
                           {odtest::def(1, std::string(""), Access::ReadWrite),
                            odtest::def(2, std::string("fixed text"), Access::ReadOnly)}));
    ASSERT_EQ(odtest::hex_of(odtest::call(
                  *client_, "CANOPEN_MAP",
                  odweave::IndexMapRequest{"CANOPEN_SYSTEM_MAPPINGS", kBlobKey, kBlobIndex})),
              "00");
    peer_ = std::make_unique<CanPeer>(hub_->peer("can0"));
    daemon_ = start_daemon({"-s", "can0"});
    master_ = std::make_unique<CanopenMaster>(*peer_, 1);
    // Running once it listens for changes (it has announced itself by then).
    ASSERT_TRUE(daemon_->wait_for("Start listen")) << daemon_->text();
    ASSERT_TRUE(subscriptions_taken_up(*server_));
  }

  std::string value(std::string_view key, std::uint8_t s) {
    return odtest::value_text(*client_, key, s);
  }
  void set(std::string_view key, std::uint8_t s, odstore::SubindexValue v) {
    const auto reply =
        odtest::call(*client_, "SET_SUBINDEX", odstore::SetSubindexRequest{key, false, s, v});
    ASSERT_EQ(odtest::hex_of(reply), "00");
  }
  bool holds(std::string_view key, std::uint8_t s, const std::string& text) {
    return eventually([&] { return value(key, s) == text; }, 5s);
  }

  std::unique_ptr<testsupport::RedisClient> client_;
  std::unique_ptr<CanPeer> peer_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<CanopenMaster> master_;
};

TEST_F(SdoTest, UploadsEveryKindOfValue) {
  using Result = testsupport::SdoResult<Bytes>;
  // Device type (Uint32), producer heartbeat (Uint16), the trigger (Uint64, segmented), the
  // read-only text, the empty text, an unknown index and subindex.
  EXPECT_EQ(master_->upload(0x1000, 0), Result(Bytes{0x91, 0x01, 0x09, 0x00}));
  EXPECT_EQ(master_->upload(0x1017, 0), Result(Bytes{0x88, 0x13}));
  EXPECT_EQ(master_->upload(0x1003, 1), Result(Bytes(8, 0)));
  EXPECT_EQ(master_->upload(kBlobIndex, 2), Result(text_bytes("fixed text")));
  EXPECT_EQ(master_->upload(kBlobIndex, 1), Result(Bytes{}));
  EXPECT_EQ(master_->upload(0x5000, 0), Result(aborted(0x06020000)));
  EXPECT_EQ(master_->upload(kBlobIndex, 9), Result(aborted(0x06090011)));
  // Block uploads of the same, with and without CRC.
  EXPECT_EQ(master_->block_upload(kBlobIndex, 2), Result(text_bytes("fixed text")));
  EXPECT_EQ(master_->block_upload(kBlobIndex, 2, 1, false), Result(text_bytes("fixed text")));
  EXPECT_EQ(master_->block_upload(kBlobIndex, 1), Result(Bytes{}));
  EXPECT_EQ(master_->block_upload(0x1000, 0), Result(Bytes{0x91, 0x01, 0x09, 0x00}));
}

TEST_F(SdoTest, DownloadsEveryKindOfTransfer) {
  using Done = testsupport::SdoResult<SdoDone>;
  // Expedited to an analogue output (Uint16).
  EXPECT_EQ(master_->download(0x6411, 1, {0x34, 0x12}), Done(SdoDone{}));
  EXPECT_TRUE(holds("Modules/2/AO Value", 1, "Uint16(4660)"));
  // Segmented, sized and unsized, and block, with and without CRC.
  EXPECT_EQ(master_->download(kBlobIndex, 1, text_bytes("segmented text")), Done(SdoDone{}));
  EXPECT_TRUE(holds(kBlobKey, 1, "String(\"segmented text\")"));
  EXPECT_EQ(master_->download_segmented(kBlobIndex, 1, text_bytes("unsized"), false),
            Done(SdoDone{}));
  EXPECT_TRUE(holds(kBlobKey, 1, "String(\"unsized\")"));
  const Bytes long_value = blob(2000);
  EXPECT_EQ(master_->block_download(kBlobIndex, 1, long_value), Done(SdoDone{}));
  EXPECT_EQ(master_->block_upload(kBlobIndex, 1, 50), testsupport::SdoResult<Bytes>(long_value));
  EXPECT_EQ(master_->block_download(kBlobIndex, 1, text_bytes("no crc"), false), Done(SdoDone{}));
  EXPECT_EQ(master_->upload(kBlobIndex, 1), testsupport::SdoResult<Bytes>(text_bytes("no crc")));
  EXPECT_EQ(master_->block_download(kBlobIndex, 1, {}), Done(SdoDone{}));
  EXPECT_TRUE(holds(kBlobKey, 1, "String(\"\")"));

  // Refusals: read-only (expedited too), unknown index, a length the type cannot take.
  EXPECT_EQ(master_->download(0x1000, 0, {1, 0, 0, 0}), Done(aborted(0x06010002)));
  EXPECT_EQ(master_->download(kBlobIndex, 2, text_bytes("changed")), Done(aborted(0x06010002)));
  EXPECT_EQ(master_->block_download(kBlobIndex, 2, text_bytes("changed")),
            Done(aborted(0x06010002)));
  EXPECT_EQ(master_->download(0x5000, 0, {1}), Done(aborted(0x06020000)));
  EXPECT_EQ(master_->download(0x6411, 1, {1, 2, 3}), Done(aborted(0x06070010)));
  EXPECT_EQ(value("CANopen/Device Type", 0), "Uint32(590225)");
  EXPECT_EQ(value(kBlobKey, 2), "String(\"fixed text\")");
}

TEST_F(SdoTest, OnlyRequestsToThisNodeAreServed) {
  // A request to node 2 and an answer of another server go unanswered and change nothing.
  CanopenMaster other(*peer_, 2, 300ms);
  EXPECT_EQ(other.download(0x6411, 1, {0x11, 0x11}),
            (testsupport::SdoResult<SdoDone>(SdoFailure{0, "no answer to expedited download"})));
  peer_->send(RawCanFrame::make(0x582, {0x60, 0x11, 0x64, 0x01, 0, 0, 0, 0}));
  // An extended-format frame on 0x601 is no request either.
  peer_->send(RawCanFrame::make(0x80000601, {0x2B, 0x11, 0x64, 0x01, 0x22, 0x22, 0, 0}));
  EXPECT_FALSE(master_->answer());
  EXPECT_EQ(value("Modules/2/AO Value", 1), "Uint16(0)");
}

TEST_F(SdoTest, StuckTransfersEnd) {
  // A segmented download left open is aborted with the protocol timeout after a second: timed
  // from when the hub carried each answer, not from when this test read it.
  master_->send_request({0x21, 0x00, 0x30, 0x01, 0x0A, 0, 0, 0});
  const auto initiate = master_->timed_answer();
  ASSERT_TRUE(initiate);
  const auto timeout = master_->timed_answer();
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->frame,
            RawCanFrame::make(0x581, {0x80, 0x00, 0x30, 0x01, 0x00, 0x00, 0x04, 0x05}));
  EXPECT_GT(timeout->sent - initiate->sent, 900ms);
  // A client abort ends a block upload at once: the next request is served afresh.
  ASSERT_TRUE(master_->exchange({0xA4, 0x00, 0x30, 0x02, 0x7F, 0, 0, 0}));
  master_->send_request({0x80, 0x00, 0x30, 0x02, 0x34, 0x12, 0x00, 0x00});
  EXPECT_EQ(master_->upload(0x1017, 0), testsupport::SdoResult<Bytes>(Bytes{0x88, 0x13}));
  // Its code is logged in decimal, not being one the node knows.
  EXPECT_TRUE(daemon_->wait_for(
      "Received SDO Abort Transfer message with uncategorized error code - 4660. Index - 12288, "
      "Subindex - 2."))
      << daemon_->text();
}

TEST_F(SdoTest, RequestsThatCannotReachTheDictionaryAreAbortedWithinTheTimeout) {
  // Without its server the dictionary cannot answer. The daemon goes on trying to reconnect for
  // seconds; each request meanwhile gets one abort, within about the server's time-out of a
  // second, and nothing is left open.
  server_->stop();
  CanopenMaster patient(*peer_, 1, 30s);
  for (int i = 0; i < 3; ++i) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(patient.upload(0x1017, 0), testsupport::SdoResult<Bytes>(aborted(0x08000020)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(patient.download(kBlobIndex, 1, text_bytes("not stored")),
            testsupport::SdoResult<SdoDone>(aborted(0x08000020)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // One answer per request: nothing more comes, and the server is idle again.
  CanopenMaster quiet(*peer_, 1, 1500ms);
  EXPECT_FALSE(quiet.answer());
  master_->send_request({0x60, 0, 0, 0, 0, 0, 0, 0});
  const auto answer = master_->answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, RawCanFrame::make(0x581, {0x80, 0, 0, 0, 0x01, 0x00, 0x04, 0x05}));
}

TEST_F(SdoTest, AServerThatHangsGetsItsRequestsAbortedAndItsLateRepliesDropped) {
  // The server stops answering but keeps the connection: the queries wait for replies that come
  // only once it runs again.
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{server_->pid()};
  CanopenMaster patient(*peer_, 1, 10s);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(patient.upload(0x1017, 0), testsupport::SdoResult<Bytes>(aborted(0x08000020)));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GT(waited, 900ms);
  EXPECT_LT(waited, 3s);
  // A segmented upload: its initiate needs the value, so it is the one aborted.
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(patient.upload(kBlobIndex, 2), testsupport::SdoResult<Bytes>(aborted(0x08000020)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // Running again, the server answers what it was sent; those replies come too late and answer
  // nothing. The next requests get their own answers.
  ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
  EXPECT_EQ(master_->upload(0x1017, 0), testsupport::SdoResult<Bytes>(Bytes{0x88, 0x13}));
  EXPECT_EQ(master_->upload(kBlobIndex, 2),
            testsupport::SdoResult<Bytes>(text_bytes("fixed text")));
  CanopenMaster quiet(*peer_, 1, 500ms);
  EXPECT_FALSE(quiet.answer());
}

// The emergency frames of node 1 on the bus: until `count` have come (at most `limit`), and any
// that follow within 200 ms.
std::vector<RawCanFrame> emergencies(CanPeer& peer, std::size_t count,
                                     std::chrono::milliseconds limit = 5s) {
  std::vector<RawCanFrame> frames;
  auto end = std::chrono::steady_clock::now() + limit;
  bool settling = false;
  for (;;) {
    if (!settling && frames.size() >= count) {
      settling = true;
      end = std::chrono::steady_clock::now() + 200ms;
    }
    if (std::chrono::steady_clock::now() >= end) return frames;
    const auto frame = peer.recv(20ms);
    if (frame && frame->can_id == 0x081) frames.push_back(*frame);
  }
}

TEST_F(SdoTest, EmergenciesAndTheirHistory) {
  // A trigger goes out as written and becomes the newest entry; the trigger is reset.
  set(kErrorField, 1, std::uint64_t{0x0504030201118130});
  EXPECT_EQ(emergencies(*peer_, 1),
            std::vector{RawCanFrame::make(0x081, {0x30, 0x81, 0x11, 1, 2, 3, 4, 5})});
  EXPECT_TRUE(holds(kErrorField, 0, "Uint8(1)"));
  EXPECT_TRUE(holds(kErrorField, 2, "Uint32(33653040)"));  // 0x02018130
  EXPECT_TRUE(holds(kErrorField, 1, "Uint64(0)"));

  // The same emergency again, then another: newest first.
  set(kErrorField, 1, std::uint64_t{0x0504030201118130});
  EXPECT_EQ(emergencies(*peer_, 1).size(), 1u);
  set(kErrorField, 1, std::uint64_t{0x00000000AA01FF42});
  EXPECT_TRUE(holds(kErrorField, 0, "Uint8(3)"));
  EXPECT_TRUE(holds(kErrorField, 2, "Uint32(11206466)"));  // 0x00AAFF42
  EXPECT_TRUE(holds(kErrorField, 3, "Uint32(33653040)"));

  // Removing the first emergency (an entry set to 0) removes both copies of it.
  set(kErrorField, 3, std::uint32_t{0});
  EXPECT_TRUE(holds(kErrorField, 0, "Uint8(1)"));
  EXPECT_TRUE(holds(kErrorField, 2, "Uint32(11206466)"));

  // A master clears the history through subindex 0; the next emergency starts a new one.
  EXPECT_EQ(master_->download(0x1003, 0, {0}), testsupport::SdoResult<SdoDone>(SdoDone{}));
  EXPECT_TRUE(holds(kErrorField, 0, "Uint8(0)"));
  // A stopped node sends no emergency but keeps it.
  master_->nmt(NmtCommand::Stop, 1);
  EXPECT_TRUE(holds("CANopen/Node State", 1, "Uint8(4)"));
  set(kErrorField, 1, std::uint64_t{0x0000000000005000});
  EXPECT_TRUE(holds(kErrorField, 0, "Uint8(1)"));
  EXPECT_TRUE(holds(kErrorField, 2, "Uint32(20480)"));
  // The frame would have been queued before the history was written, so before the answer to a
  // later request.
  for (const RawCanFrame& frame : flush_frames(*peer_)) EXPECT_NE(frame.can_id, 0x081u) << frame;
  master_->nmt(NmtCommand::Start, 1);
  EXPECT_TRUE(holds("CANopen/Node State", 1, "Uint8(5)"));
  set(kErrorField, 1, std::uint64_t{0x0000000000006100});
  EXPECT_EQ(emergencies(*peer_, 1).size(), 1u);
  EXPECT_TRUE(holds(kErrorField, 0, "Uint8(2)"));
  EXPECT_TRUE(holds(kErrorField, 3, "Uint32(20480)"));

  // An emergency of another node is logged by its category.
  peer_->send(RawCanFrame::make(0x085, {0x30, 0x81, 0x11, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(daemon_->wait_for(
      "Received EMCY message indicating that problem occurred with network monitoring (lost "
      "Heartbeat frames). Error code - 0b1000000100110000, error register - 17"))
      << daemon_->text();
}

}  // namespace
