#include "emcy.hpp"

#include <array>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "canopen-core/nmt.hpp"
#include "common/log/log.hpp"
#include "frame_counter.hpp"
#include "key_kind.hpp"

namespace nodeherald {

namespace asio = boost::asio;

namespace {

constexpr logging::Target kLog("nodeherald::emcy");

constexpr std::uint8_t kCountSubindex = 0;
constexpr std::uint8_t kTriggerSubindex = 1;
constexpr std::uint8_t kFirstEntrySubindex = 2;
constexpr std::size_t kOwnCountLimit = 16;
// Lines of received emergencies that go out at once, whichever nodes sent them, before all nodes
// together are held to one line a second.
constexpr unsigned kReceivedBurst = 8;

constexpr const char* kWriteFailure =
    "Internal error occured while updating EMCY States 1003 Index : invalid response from "
    "database. Request - ";

}  // namespace

Emcy::Emcy(Connection connection, std::shared_ptr<common::AsyncRwLocked<std::uint8_t>> nmt_state,
           std::shared_ptr<std::atomic<std::uint8_t>> node_id)
    : connection_(std::move(connection)),
      nmt_state_(std::move(nmt_state)),
      node_id_(std::move(node_id)) {}

void Emcy::log_received(const canopen::CanFrame& frame) noexcept {
  // Each sending node's emergencies are one kind of line: a node that floods the bus holds back
  // its own lines only. All nodes' lines together are bounded as well, since one sender can pose
  // as every node.
  static constinit std::array<logging::RateLimit, 128> node_lines{};
  static constinit logging::RateLimit all_lines{kReceivedBurst};
  // Too short to name an emergency: nothing to log.
  if (frame.data().size() < 3) return;
  try {
    const auto admitted =
        kLog.admit(logging::Level::Error, node_lines[frame.id().raw() & 0x7F], all_lines);
    if (admitted) kLog.error(canopen::received_emcy_text(frame), admitted);
  } catch (...) {
    // A log line is never worth ending the receive loop.
  }
}

asio::awaitable<void> Emcy::run(std::shared_ptr<Emcy> emcy,
                                common::BroadcastReceiver<Notification> changes,
                                common::Sender<TxBatch> tx) {
  // What subindex 0 holds now, so that a write of the same count is not awaited as a change.
  auto count = co_await RedisQueryTool::query<GetSubindex>(
      emcy->connection_, odstore::GetSubindexRequest{kErrorFieldKey, false, kCountSubindex});
  if (count && *count) {
    if (const auto* value = std::get_if<std::uint8_t>(&count->value()))
      emcy->stored_count_ = *value;
  }
  for (;;) {
    auto outcome = co_await changes.receive();
    if (std::holds_alternative<common::Closed>(outcome)) co_return;
    const auto* change = std::get_if<Notification>(&outcome);
    if (!change) continue;  // lagged behind: those changes are lost
    co_await emcy->handle(*change, tx);
  }
}

asio::awaitable<void> Emcy::handle(const Notification& change, const common::Sender<TxBatch>& tx) {
  if (change.key != kErrorFieldKey) co_return;
  if (change.subindex == kTriggerSubindex) {
    const auto* value = std::get_if<std::uint64_t>(&change.value);
    if (!value || *value == 0) co_return;
    co_await trigger(*value, tx);
    co_return;
  }
  if (change.subindex == kCountSubindex) {
    const auto* value = std::get_if<std::uint8_t>(&change.value);
    if (!value) co_return;
    if (!own_counts_.empty() && own_counts_.front() == *value) {
      own_counts_.pop_front();
      co_return;
    }
    stored_count_ = *value;
    if (*value == 0) {
      history_.clear();
      co_return;
    }
    // Only 0 means something from outside; the count is put back.
    co_await write_history();
    co_return;
  }
  // An entry set to 0 from outside removes that emergency; the task never writes 0 entries.
  const auto* value = std::get_if<std::uint32_t>(&change.value);
  if (!value || *value != 0) co_return;
  const std::size_t position = change.subindex - kFirstEntrySubindex;
  if (position >= history_.size()) co_return;
  const canopen::EmcyRecord removed = history_.records()[position];
  history_.remove(removed);
  co_await write_history();
}

asio::awaitable<void> Emcy::trigger(std::uint64_t value, const common::Sender<TxBatch>& tx) {
  const auto record = canopen::EmcyRecord::from_trigger(value);
  bool stopped = false;
  {
    const auto state = co_await nmt_state_->read();
    stopped = *state == static_cast<std::uint8_t>(canopen::NmtState::Stopped);
  }
  if (!stopped) {
    // A failed send (the broker is gone) loses the frame only.
    TxBatch batch;
    batch.push_back(canopen::emcy_frame(record, node_id_->load()));
    const bool sent = co_await tx.send(std::move(batch));
    (void)sent;
  }
  co_await reset_trigger();
  // An error reset clears no entry and adds none.
  if (record.error_code == 0) co_return;
  history_.add(record);
  co_await write_history();
}

asio::awaitable<void> Emcy::reset_trigger() {
  const odstore::SetSubindexRequest request{kErrorFieldKey, false, kTriggerSubindex,
                                            SubindexValue(std::uint64_t{0})};
  auto reply = co_await RedisQueryTool::query<SetSubindex>(connection_, request);
  if (!reply)
    kLog.error("Internal error occured while resetting the EMCY trigger - " +
               reply.error().message + ".");
}

asio::awaitable<void> Emcy::write_history() {
  odstore::SetSubindicesRequest entries{kErrorFieldKey, false, {}};
  entries.values.reserve(history_.size());
  std::uint8_t subindex = kFirstEntrySubindex;
  for (const auto& record : history_.records())
    entries.values.emplace_back(subindex++, SubindexValue(record.history_entry()));

  const auto count = static_cast<std::uint8_t>(history_.size());
  const bool changes = stored_count_ != count;
  if (changes) {
    // Bounded: a change that never comes back (another writer was first) is forgotten in time.
    if (own_counts_.size() == kOwnCountLimit) own_counts_.pop_front();
    own_counts_.push_back(count);
  }
  const odstore::SetSubindexRequest count_request{kErrorFieldKey, false, kCountSubindex,
                                                  SubindexValue(count)};
  auto reply = co_await RedisQueryTool::query<SetSubindex>(connection_, count_request);
  if (!reply || !*reply) {
    // Nothing changed in the dictionary: no change comes back.
    if (changes) own_counts_.pop_back();
    if (!reply) {
      kLog.error(std::string(kWriteFailure) + debug_text(entries) + " Error - " +
                 reply.error().message + ".");
      co_return;
    }
  } else {
    stored_count_ = count;
  }
  if (entries.values.empty()) co_return;
  auto written = co_await RedisQueryTool::query<SetSubindices>(connection_, entries);
  if (!written)
    kLog.error(std::string(kWriteFailure) + debug_text(entries) + " Error - " +
               written.error().message + ".");
}

}  // namespace nodeherald
