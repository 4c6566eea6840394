// Process data of one CAN interface: TPDOs sent on SYNC and when a mapped object changes, RPDOs
// written into the dictionary at once or at the next SYNC, and the reception deadlines of RPDOs.
//
// Every task reads the PDO records from the process-wide cache at the moment it needs them, so
// changes made at run time take effect with the next frame. Frames go out only while the node is
// OPERATIONAL (NMT state 5); frames received in another state are dropped. A task whose input
// channel is closed ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cache_storage.hpp"
#include "canopen-core/frame.hpp"
#include "canopen-core/pdo.hpp"
#include "common/asio/async_rw_lock.hpp"
#include "common/asio/broadcast_channel.hpp"
#include "common/asio/channel.hpp"
#include "common/log/log.hpp"
#include "daemon.hpp"
#include "odstore/channel.hpp"
#include "odstore/records.hpp"
#include "redis_query_tool.hpp"

namespace nodeherald {

// What the PDO tasks of one interface share.
struct PdoContext {
  Connection connection;
  SharedCache cache;
  std::shared_ptr<common::AsyncRwLocked<std::uint8_t>> nmt_state;
  common::Sender<TxBatch> tx;
};

// What a TPDO pass needs of a TPDO, copied out of the cache.
struct TpdoCopy {
  std::uint16_t number = 0;
  std::uint32_t cob_id = 0;
  std::vector<PdoMappingEntry> mapping;
};

// The frame of a TPDO from the values of its mapped objects: `values` are the values of the
// entries that name an object, in mapping order (placeholders take zero bits and no value).
// Packing stops at the first entry that would take the frame past 64 bits, and at the first
// entry that has no value.
struct TpdoFrame {
  std::optional<canopen::CanFrame> frame;  // nothing: the COB-ID gives no identifier
  // The entry packing stopped at because it would pass 64 bits: its position in the mapping and
  // the running total with it, in bits.
  std::optional<std::size_t> overflow_entry;
  unsigned overflow_bits = 0;
};
TpdoFrame build_tpdo_frame(std::uint32_t cob_id, std::span<const PdoMappingEntry> mapping,
                           std::span<const odstore::KeyedValue> values);

// One mapped field of a received RPDO, owned: what SET_SUBINDEX_BITS writes.
struct RpdoWrite {
  std::string key;
  std::uint8_t subindex = 0;
  canopen::BitField field;
  friend bool operator==(const RpdoWrite& a, const RpdoWrite& b) {
    return a.key == b.key && a.subindex == b.subindex && a.field.length == b.field.length &&
           std::equal(a.field.data().begin(), a.field.data().end(), b.field.data().begin(),
                      b.field.data().end());
  }
};

// The bits an RPDO's mapping takes (placeholders included).
unsigned mapped_bits(std::span<const PdoMappingEntry> mapping) noexcept;

// Cuts the frame data into the writes of the mapped objects, in mapping order; placeholders are
// skipped. Nothing when the data holds fewer bits than the mapping takes. Bytes past the mapping
// are ignored.
std::optional<std::vector<RpdoWrite>> unpack_rpdo(std::span<const PdoMappingEntry> mapping,
                                                  std::span<const std::uint8_t> data);

// The writes of synchronous RPDOs waiting for the next SYNC: per RPDO, those of its newest frame
// (a newer frame replaces them). Safe from every thread.
class PendingSyncWrites {
 public:
  void replace(std::uint16_t rpdo, std::vector<RpdoWrite> writes);
  // Everything waiting, in RPDO order, emptying the set.
  std::vector<RpdoWrite> take();
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint16_t, std::vector<RpdoWrite>> writes_;
};

// The texts the daemon logs requests with.
std::string request_text(const odstore::GetSubindexBatchHashRequest& request);
std::string request_text(const odstore::SetSubindexBitsRequest& request);
std::string request_text(const odstore::SetSubindexBatchHashRequest& request);

// "[1, 3]".
std::string number_list(std::span<const std::uint16_t> numbers);

// Whether an invalid COB-ID is reported: once per value for the whole process.
bool first_report_of_cob_id(std::uint32_t cob_id);

// How a pass names its TPDOs when something fails.
enum class TpdoPassKind { Sync, Event, EventTimer };

// Reads, packs and sends TPDOs; its buffers are kept from pass to pass.
class TpdoTransmitter {
 public:
  explicit TpdoTransmitter(PdoContext context) : context_(std::move(context)) {}

  // One pass over `tpdos`: the values of every TPDO are read in one pipeline, each TPDO that
  // gives a frame is put in one TX batch, and the batch is sent. Returns the numbers of the
  // TPDOs put in the batch (also when the send failed), or nothing when the TX channel is
  // closed. `key` names the notification that caused an event pass.
  boost::asio::awaitable<std::optional<std::vector<std::uint16_t>>> transmit(
      const std::vector<TpdoCopy>& tpdos, TpdoPassKind kind, const std::string& key = {});

  const PdoContext& context() const noexcept { return context_; }

 private:
  PdoContext context_;
  std::vector<std::string> payloads_;
  std::vector<odstore::GetSubindexBatchHashRequest> requests_;
  TxBatch batch_;
  std::vector<std::uint16_t> sent_;
  // A pass per SYNC frame or per change may repeat a failure: each kind at most once a second.
  logging::RateLimit read_lines_;
  logging::RateLimit length_lines_;
  logging::RateLimit frame_lines_;
};

// Whether the node is OPERATIONAL.
boost::asio::awaitable<bool> is_operational(const PdoContext& context);

class Pdo {
 public:
  // Sends the class-0 TPDOs on every SYNC.
  static boost::asio::awaitable<void> run_sync_tpdo(
      PdoContext context, common::BroadcastReceiver<canopen::CanFrame> sync);
  // Sends the TPDOs that map a changed object. A TPDO within its inhibit time is sent once that
  // time is over, with the values of that moment (one deferred pass per TPDO at a time).
  static boost::asio::awaitable<void> run_event_tpdo(
      PdoContext context, common::BroadcastReceiver<odstore::Notification> changes);
  // Writes received RPDOs: at once, or held in `pending` for the next SYNC. Frames that queued
  // while a write was under way are written together, in order, with one command.
  static boost::asio::awaitable<void> run_rpdo_receive(PdoContext context,
                                                       common::Receiver<canopen::CanFrame> frames,
                                                       std::shared_ptr<PendingSyncWrites> pending);
  // Writes what `pending` holds on every SYNC.
  static boost::asio::awaitable<void> run_sync_rpdo(
      PdoContext context, common::BroadcastReceiver<canopen::CanFrame> sync,
      std::shared_ptr<PendingSyncWrites> pending);
  // Watches the reception deadlines (event timers) of the RPDOs and keeps bit 8 of each RPDO's
  // status word (subindex 7 of its parameter object) set while its deadline has passed.
  static boost::asio::awaitable<void> run_rpdo_event_timer(PdoContext context);
};

// The longest sleep of the RPDO deadline check, so that a deadline set at run time is soon
// watched.
inline constexpr std::chrono::milliseconds kLongestDeadlineCheck{1000};
// Bit 8 of an RPDO status word: its reception deadline has passed.
inline constexpr std::uint16_t kRpdoDeadlineMissed = 0x0100;

}  // namespace nodeherald
