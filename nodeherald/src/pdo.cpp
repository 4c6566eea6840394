/*
 * Turns dictionary values into TPDO frames and RPDO frames into subindex writes, and runs the
 * coroutines that drive both directions through the shared cache and the store connection. TPDO
 * passes start on a SYNC, on a store change notification, or from a deferred pass armed when the
 * inhibit time is still running. Every pass copies the TPDOs out of the cache, reads their values
 * in one request per TPDO, packs the frames and sends them as one batch. It then stamps
 * `last_sent` so later passes respect the inhibit time. RPDO frames are matched against the cache
 * and written at once in batches, or parked in `PendingSyncWrites` until the SYNC task takes them.
 * Each path first checks that the NMT state cell holds `kOperational`.
 */
#include "pdo.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log/log.hpp"
#include "common/log/quoted.hpp"
#include "key_kind.hpp"

namespace nodeherald {

namespace asio = boost::asio;

namespace {

constexpr logging::Target kLog("nodeherald::pdo");
constexpr logging::Target kTimerLog("nodeherald::timer_manager");
// The value of the NMT state cell that lets PDOs flow; `is_operational` compares the cell with it.
constexpr std::uint8_t kOperational = 5;
// The subindex holding the status word of an RPDO parameter object; `flip_deadline_bits` reads and
// writes only this subindex.
constexpr std::uint8_t kRpdoStatusSubindex = 7;

std::string decimal(unsigned n) {
  return std::to_string(n);
}

// The view points into the span's storage and copies nothing, so it is valid only while that
// storage lives.
std::string_view bytes_view(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The time since `then`, 0 when the clock reads earlier.
Clock::duration since(Clock::time_point then, Clock::time_point now) {
  // A time stamp later than `now` counts as sent just now: with then = now + 3 ms the result is 0,
  // which is still below any nonzero inhibit time.
  return now > then ? now - then : Clock::duration::zero();
}

// The sender's failure text for a TX batch that the channel refused.
void log_tx_closed() {
  kLog.error("Internal error occured while sending CAN frames - channel closed.");
}

}  // namespace

// Values are consumed in the order of the non-placeholder entries, which is the order `transmit`
// requests them in. Packing stops at the first entry that does not fit. For example, with 56 bits
// packed and a 16-bit entry next, `overflow_entry` is that entry's position and `overflow_bits` is
// 72. The bits packed before it still form the frame.
TpdoFrame build_tpdo_frame(std::uint32_t cob_id, std::span<const PdoMappingEntry> mapping,
                           std::span<const odstore::KeyedValue> values) {
  TpdoFrame result;
  canopen::PdoPacker packer;
  std::size_t next_value = 0;
  for (std::size_t i = 0; i < mapping.size(); ++i) {
    const PdoMappingEntry& entry = mapping[i];
    bool fits = false;
    if (entry.is_placeholder()) {
      fits = packer.add_zeros(entry.length);
    } else {
      // Fewer values than mapped entries: the rest of the mapping is left out and no overflow is
      // recorded.
      if (next_value >= values.size()) break;
      fits = packer.add(values[next_value++].value, entry.length);
    }
    // Any refusal of the packer is recorded as an overflow at this entry.
    if (!fits) {
      result.overflow_entry = i;
      result.overflow_bits = packer.bits() + entry.length;
      break;
    }
  }
  const auto identifier = canopen::tpdo_identifier(cob_id);
  // An invalid COB-ID yields no frame. `transmit` checks the identifier itself to tell this case
  // apart from a refused frame.
  if (!identifier) return result;
  // At most 8 data bytes: the constructor refuses nothing here.
  auto frame = canopen::CanFrame::make(*identifier, packer.data());
  if (frame) result.frame = *frame;
  return result;
}

unsigned mapped_bits(std::span<const PdoMappingEntry> mapping) noexcept {
  unsigned bits = 0;
  for (const PdoMappingEntry& entry : mapping) bits += entry.length;
  return bits;
}

std::optional<std::vector<RpdoWrite>> unpack_rpdo(std::span<const PdoMappingEntry> mapping,
                                                  std::span<const std::uint8_t> data) {
  // The whole frame is refused when the mapping needs more bits than it carries. A 16-bit and a
  // 32-bit entry need 48 bits, so a 5-byte frame (40 bits) gives nothing.
  if (mapped_bits(mapping) > data.size() * 8) return std::nullopt;
  std::vector<RpdoWrite> writes;
  writes.reserve(mapping.size());
  unsigned offset = 0;
  for (const PdoMappingEntry& entry : mapping) {
    if (!entry.is_placeholder()) {
      // Within the data, as checked above; an entry is at most 64 bits long here.
      if (auto field = canopen::extract_field(data, offset, entry.length))
        writes.push_back({entry.key, entry.subindex, *field});
    }
    // Placeholders advance the offset too, so the fields after them keep their positions in the
    // frame.
    offset += entry.length;
  }
  return writes;
}

// A later frame for the same RPDO replaces the writes of the earlier one, so a SYNC applies only
// the latest frame of each RPDO.
void PendingSyncWrites::replace(std::uint16_t rpdo, std::vector<RpdoWrite> writes) {
  std::lock_guard lock(mutex_);
  writes_[rpdo] = std::move(writes);
}

// The map is swapped out under the lock and flattened outside it. The result holds the RPDOs in
// number order, with each RPDO's writes in mapping order.
std::vector<RpdoWrite> PendingSyncWrites::take() {
  std::map<std::uint16_t, std::vector<RpdoWrite>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(writes_);
  }
  std::vector<RpdoWrite> all;
  for (auto& [rpdo, writes] : taken)
    std::move(writes.begin(), writes.end(), std::back_inserter(all));
  return all;
}

bool PendingSyncWrites::empty() const {
  std::lock_guard lock(mutex_);
  return writes_.empty();
}

std::string request_text(const odstore::GetSubindexBatchHashRequest& request) {
  std::string text = "GetSubindexBatchHashRequest { check_access: ";
  text += request.check_access ? "true" : "false";
  text += ", subindices: [";
  for (std::size_t i = 0; i < request.subindices.size(); ++i) {
    if (i != 0) text += ", ";
    text += '(';
    logging::append_quoted(text, request.subindices[i].key);
    text += ", " + decimal(request.subindices[i].subindex) + ')';
  }
  return text + "] }";
}

std::string request_text(const odstore::SetSubindexBitsRequest& request) {
  std::string text = "SetSubindexBitsRequest { check_access: ";
  text += request.check_access ? "true" : "false";
  text += ", writes: [";
  for (std::size_t i = 0; i < request.writes.size(); ++i) {
    const odstore::SubindexBitsWrite& write = request.writes[i];
    if (i != 0) text += ", ";
    text += '(';
    logging::append_quoted(text, write.key);
    text += ", " + decimal(write.subindex) + ", [";
    for (std::size_t b = 0; b < write.data.size(); ++b)
      fmt::format_to(std::back_inserter(text), "{}{:02X}", b == 0 ? "" : " ",
                     static_cast<std::uint8_t>(write.data[b]));
    text += "], " + decimal(write.length) + ')';
  }
  return text + "] }";
}

std::string request_text(const odstore::SetSubindexBatchHashRequest& request) {
  std::string text = "SetSubindexBatchHashRequest { check_access: ";
  text += request.check_access ? "true" : "false";
  text += ", writes: [";
  for (std::size_t i = 0; i < request.writes.size(); ++i) {
    if (i != 0) text += ", ";
    text += '(';
    logging::append_quoted(text, request.writes[i].key);
    text += ", " + decimal(request.writes[i].subindex) + ", " +
            odstore::debug_string(request.writes[i].value) + ')';
  }
  return text + "] }";
}

std::string number_list(std::span<const std::uint16_t> numbers) {
  std::string text = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i != 0) text += ", ";
    text += decimal(numbers[i]);
  }
  return text + "]";
}

// The set is process-wide and guarded by its own mutex. Each COB-ID is reported once for the life
// of the process, whichever task or pass kind meets it.
bool first_report_of_cob_id(std::uint32_t cob_id) {
  static std::mutex mutex;
  static std::set<std::uint32_t> reported;
  std::lock_guard lock(mutex);
  return reported.insert(cob_id).second;
}

asio::awaitable<bool> is_operational(const PdoContext& context) {
  const auto state = co_await context.nmt_state->read();
  co_return *state == kOperational;
}

namespace {

// The TPDO numbers whose mapping holds (index, subindex).
std::vector<std::uint16_t> tpdos_mapping(const SharedCache& cache, const PdoMappingEntry& entry) {
  // The list is copied out so no cache lock is held by the caller afterwards; an unmapped object
  // gives an empty list.
  return cache->read([&](const CacheStorage& storage) {
    const auto found = storage.tpdos_by_object.find({entry.index, entry.subindex});
    return found == storage.tpdos_by_object.end() ? std::vector<std::uint16_t>{} : found->second;
  });
}

}  // namespace

// The member buffers are reused from pass to pass. The result lists the TPDOs whose frames went
// into the batch. A failed read skips only its own TPDO; nullopt is returned only when the TX
// channel refused the batch.
asio::awaitable<std::optional<std::vector<std::uint16_t>>> TpdoTransmitter::transmit(
    const std::vector<TpdoCopy>& tpdos, TpdoPassKind kind, const std::string& key) {
  const logging::Target& log = kind == TpdoPassKind::EventTimer ? kTimerLog : kLog;
  sent_.clear();
  batch_.clear();
  // An empty list sends no request and returns an empty result.
  if (tpdos.empty()) co_return sent_;

  // One GET_SUBINDEX_BATCH_HASH per TPDO, all in one pipeline.
  requests_.resize(tpdos.size());
  // The commands hold views into `payloads_`, so these encodings must stay unchanged until the
  // replies arrive.
  payloads_.resize(tpdos.size());
  std::vector<std::vector<std::string_view>> commands;
  commands.reserve(tpdos.size());
  for (std::size_t t = 0; t < tpdos.size(); ++t) {
    odstore::GetSubindexBatchHashRequest& request = requests_[t];
    // Placeholders are not requested, so the values come back aligned with the entries
    // `build_tpdo_frame` fills from them.
    request.check_access = false;
    request.subindices.clear();
    for (const PdoMappingEntry& entry : tpdos[t].mapping)
      if (!entry.is_placeholder()) request.subindices.push_back({entry.key, entry.subindex});
    payloads_[t] = encode_request(request);
    commands.push_back({GetSubindexBatchHash::name, payloads_[t]});
  }
  // One TPDO, the common case of a change: a plain command, without the pipeline's bookkeeping.
  common::Result<std::vector<redis::Reply>, redis::Error> replies{std::vector<redis::Reply>{}};
  // The single reply is wrapped in a one-element vector so the loop below treats both paths alike.
  if (commands.size() == 1) {
    auto reply = co_await context_.connection->command(commands.front());
    if (reply)
      replies->push_back(std::move(reply).value());
    else
      replies = common::fail(std::move(reply).error());
  } else {
    // A pipeline that fails as a whole makes every TPDO of the pass log the same error,
    // rate-limited by `read_lines_`.
    auto all = co_await context_.connection->pipeline(std::move(commands));
    replies = std::move(all);
  }

  for (std::size_t t = 0; t < tpdos.size(); ++t) {
    const TpdoCopy& tpdo = tpdos[t];
    const auto read_failed = [&](const std::string& error) {
      const auto admitted = log.admit(logging::Level::Error, read_lines_);
      if (!admitted) return;
      if (kind == TpdoPassKind::EventTimer)
        log.error(
            "Internal error occured while preparing TPDO Event Timer : invalid response "
            "from database. Request - " +
                request_text(requests_[t]) + " Error - " + error + ".",
            admitted);
      else
        log.error("Internal error occured while preparing TPDO №" + decimal(tpdo.number) +
                      " : invalid response from database. Request - " + request_text(requests_[t]) +
                      " Error - " + error + ".",
                  admitted);
    };
    if (!replies) {
      read_failed(replies.error().message);
      continue;
    }
    // Replies missing from a short pipeline answer are logged per TPDO and skip only those TPDOs.
    if (t >= replies->size()) {
      read_failed("Pipeline answered " + decimal(static_cast<unsigned>(replies->size())) +
                  " replies to " + decimal(static_cast<unsigned>(tpdos.size())) + " commands");
      continue;
    }
    auto bytes = reply_bytes((*replies)[t]);
    if (!bytes) {
      read_failed(bytes.error().message);
      continue;
    }
    auto values = decode_keyed_values(*bytes);
    if (!values) {
      read_failed(values.error().message);
      continue;
    }

    const TpdoFrame built = build_tpdo_frame(tpdo.cob_id, tpdo.mapping, *values);
    std::vector<std::uint16_t> named{tpdo.number};
    // For an event-timer pass, the report names every TPDO that maps the overflowing object, not
    // just this one.
    if (built.overflow_entry && kind == TpdoPassKind::EventTimer)
      named = tpdos_mapping(context_.cache, tpdo.mapping[*built.overflow_entry]);
    // An overflow is only logged: the frame with the entries that fit still goes into the batch
    // below.
    const auto length_admitted = built.overflow_entry
                                     ? log.admit(logging::Level::Error, length_lines_)
                                     : logging::RateLimit::Admission{};
    if (length_admitted) {
      const std::string numbers =
          kind == TpdoPassKind::EventTimer ? number_list(named) : decimal(tpdo.number);
      log.error("Invalid CAN Frame length - " + decimal(built.overflow_bits) +
                    ". Please check TPDO Mapping №" + numbers + ".",
                length_admitted);
    }
    // Checked again because `build_tpdo_frame` gives no frame for both an invalid COB-ID and a
    // refused frame. This report is not rate-limited but comes once per COB-ID.
    if (!canopen::tpdo_identifier(tpdo.cob_id)) {
      if (first_report_of_cob_id(tpdo.cob_id)) {
        const std::string numbers =
            kind == TpdoPassKind::EventTimer ? number_list(named) : decimal(tpdo.number);
        log.error(
            fmt::format("Error when creating CAN COB ID - 0x{:X}. Please check TPDO "
                        "Parameter & Mapping №{}.",
                        tpdo.cob_id, numbers));
      }
      continue;
    }
    if (!built.frame) {
      const auto admitted = log.admit(logging::Level::Error, frame_lines_);
      if (!admitted) continue;
      switch (kind) {
        case TpdoPassKind::Sync:
          log.error("Internal error : invalid data for creating CAN frame. SYNC TPDO №" +
                        decimal(tpdo.number),
                    admitted);
          break;
        case TpdoPassKind::Event:
          log.error("Internal error : invalid data for creating CAN frame. Key event - " + key +
                        ", TPDO №" + decimal(tpdo.number),
                    admitted);
          break;
        case TpdoPassKind::EventTimer:
          log.error("Internal error : invalid data for creating CAN frame", admitted);
          break;
      }
      continue;
    }
    batch_.push_back(*built.frame);
    sent_.push_back(tpdo.number);
  }

  // All frames of the pass go out as one batch. `sent_` lists only the TPDOs in that batch, so
  // only they get `last_sent` stamped.
  if (!batch_.empty()) {
    // A copy goes: the batch's buffer is kept for the next pass.
    const bool sent = co_await context_.tx.send(batch_);
    if (!sent) {
      log_tx_closed();
      // A closed channel ends the caller's task; the TPDOs of this pass are not stamped.
      co_return std::nullopt;
    }
  }
  co_return sent_;
}

namespace {

// Sets `last_sent` of the TPDOs a pass put on the bus.
void note_sent(const SharedCache& cache, const std::vector<std::uint16_t>& numbers) {
  // One time stamp serves all TPDOs of the pass. The bounds check covers a cache whose TPDO table
  // shrank since the pass copied it.
  if (numbers.empty()) return;
  const Clock::time_point now = Clock::now();
  cache->write([&](CacheStorage& storage) {
    for (const std::uint16_t n : numbers)
      if (n != 0 && n < storage.tpdos.size()) storage.tpdos[n].last_sent = now;
  });
}

// A copy lets `transmit` await the store without holding the cache lock.
TpdoCopy copy_of(const TpdoEntry& tpdo) {
  return {tpdo.number, tpdo.cob_id, tpdo.mapping};
}

}  // namespace

// On each SYNC received while OPERATIONAL, sends every mapped TPDO of the synchronous acyclic
// class whose inhibit time is over. The task ends when the SYNC channel or the TX channel closes.
asio::awaitable<void> Pdo::run_sync_tpdo(PdoContext context,
                                         common::BroadcastReceiver<canopen::CanFrame> sync) {
  TpdoTransmitter transmitter(context);
  std::vector<TpdoCopy> due;
  for (;;) {
    const auto received = co_await sync.receive();
    if (std::holds_alternative<common::Closed>(received)) co_return;
    const bool operational = co_await is_operational(context);
    if (!operational) continue;

    due.clear();
    const Clock::time_point now = Clock::now();
    context.cache->read([&](const CacheStorage& storage) {
      for (const TpdoEntry& tpdo : storage.tpdos) {
        if (tpdo.number == 0 || tpdo.mapping.empty()) continue;
        if (tpdo.transmission_class != TransmissionTypeClass::SynchronousAcyclic) continue;
        // With an inhibit time of 10 ms and a send 4 ms ago, the TPDO skips this SYNC; no pass is
        // deferred for it.
        if (since(tpdo.last_sent, now) < tpdo.inhibit_time) continue;
        due.push_back(copy_of(tpdo));
      }
    });
    const auto sent = co_await transmitter.transmit(due, TpdoPassKind::Sync);
    if (!sent) co_return;
    note_sent(context.cache, *sent);
  }
}

namespace {

// The deferred passes of an event task: which TPDOs have one armed.
struct DeferredPasses {
  std::mutex mutex;
  std::set<std::uint16_t> armed;

  // True only when `n` was not armed yet; callers spawn a pass only then.
  bool arm(std::uint16_t n) {
    std::lock_guard lock(mutex);
    return armed.insert(n).second;
  }
  void disarm(std::uint16_t n) {
    std::lock_guard lock(mutex);
    armed.erase(n);
  }
};

// Sends TPDO `n` once its inhibit time is over, with the values of that moment; waits again
// when another pass sent it meanwhile. Nothing is sent outside OPERATIONAL.
asio::awaitable<void> deferred_pass(PdoContext context, std::shared_ptr<DeferredPasses> passes,
                                    std::uint16_t n, Clock::time_point due) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The wait repeats while another pass keeps the inhibit time running. Due at 10 ms, sent
    // elsewhere at 8 ms with a 5 ms inhibit time: the pass waits again until 13 ms.
    timer.expires_at(due);
    boost::system::error_code error;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    // On cancellation the TPDO is disarmed, so a later change can arm a new pass.
    if (error) {
      passes->disarm(n);
      co_return;
    }
    std::optional<TpdoCopy> tpdo;
    std::optional<Clock::time_point> later;
    const Clock::time_point now = Clock::now();
    context.cache->read([&](const CacheStorage& storage) {
      // A number outside the table leaves both results empty, and the pass ends below without
      // sending.
      if (n == 0 || n >= storage.tpdos.size()) return;
      const TpdoEntry& entry = storage.tpdos[n];
      if (since(entry.last_sent, now) < entry.inhibit_time)
        later = entry.last_sent + entry.inhibit_time;
      else if (!entry.mapping.empty())
        tpdo = copy_of(entry);
    });
    if (later) {
      due = *later;
      continue;
    }
    // From here on a change arms a new pass: this one reads the values now.
    passes->disarm(n);
    if (!tpdo) co_return;
    const bool operational = co_await is_operational(context);
    // Outside OPERATIONAL the deferred send is dropped, not retried; a later change must arm a new
    // pass.
    if (!operational) co_return;
    TpdoTransmitter transmitter(context);
    const std::vector<TpdoCopy> one{std::move(*tpdo)};
    const auto sent = co_await transmitter.transmit(one, TpdoPassKind::Event, "");
    if (sent) note_sent(context.cache, *sent);
    co_return;
  }
}

}  // namespace

// For each change notification received while OPERATIONAL, sends at once every mapped TPDO that
// maps the changed subindex and is past its inhibit time. It arms a deferred pass for each such
// TPDO still inside it.
asio::awaitable<void> Pdo::run_event_tpdo(
    PdoContext context, common::BroadcastReceiver<odstore::Notification> changes) {
  const auto executor = co_await asio::this_coro::executor;
  TpdoTransmitter transmitter(context);
  auto passes = std::make_shared<DeferredPasses>();
  std::vector<TpdoCopy> due;
  std::vector<std::pair<std::uint16_t, Clock::time_point>> deferred;
  logging::RateLimit unknown_key_lines;
  for (;;) {
    auto received = co_await changes.receive();
    if (std::holds_alternative<common::Closed>(received)) co_return;
    const auto* notification = std::get_if<odstore::Notification>(&received);
    if (notification == nullptr) continue;  // lagged: the oldest changes are lost
    const bool operational = co_await is_operational(context);
    if (!operational) continue;

    due.clear();
    deferred.clear();
    bool known = true;
    const Clock::time_point now = Clock::now();
    context.cache->read([&](const CacheStorage& storage) {
      // The key leads to the object indices it is stored under; each index paired with the
      // subindex leads to the TPDOs that map it.
      const auto indices = storage.tpdo_indices_by_key.find(notification->key);
      if (indices == storage.tpdo_indices_by_key.end()) {
        known = false;
        return;
      }
      for (const std::uint16_t index : indices->second) {
        const auto numbers = storage.tpdos_by_object.find({index, notification->subindex});
        if (numbers == storage.tpdos_by_object.end()) continue;
        for (const std::uint16_t n : numbers->second) {
          if (n == 0 || n >= storage.tpdos.size()) continue;
          const TpdoEntry& tpdo = storage.tpdos[n];
          if (tpdo.mapping.empty()) continue;
          // A TPDO reached through several indices is sent once per notification; repeats among
          // the deferred ones are filtered by `arm`.
          if (std::any_of(due.begin(), due.end(), [n](const TpdoCopy& c) { return c.number == n; }))
            continue;
          // With an inhibit time of 20 ms and a send 5 ms ago, a pass is deferred to `last_sent` +
          // 20 ms.
          if (since(tpdo.last_sent, now) < tpdo.inhibit_time)
            deferred.emplace_back(n, tpdo.last_sent + tpdo.inhibit_time);
          else
            due.push_back(copy_of(tpdo));
        }
      }
    });
    // The whole notification is dropped when its key is unknown to the cache.
    if (!known) {
      if (const auto admitted = kLog.admit(logging::Level::Error, unknown_key_lines))
        kLog.error("Internal error when preparing TPDO. Key " + notification->key +
                       " isn't contained in cache.",
                   admitted);
      continue;
    }
    // A TPDO that already has a pass armed gets no second one; the armed pass reads the values
    // current when it fires.
    for (const auto& [n, at] : deferred)
      if (passes->arm(n))
        asio::co_spawn(executor, deferred_pass(context, passes, n, at), asio::detached);
    const auto sent = co_await transmitter.transmit(due, TpdoPassKind::Event, notification->key);
    if (!sent) co_return;
    note_sent(context.cache, *sent);
  }
}

namespace {

// An RPDO as reception needs it, copied out of the cache.
struct RpdoCopy {
  std::uint16_t number = 0;
  std::vector<PdoMappingEntry> mapping;
  bool at_sync = false;
};

// Both stamps get the same time: `last_accepted` drives the inhibit check in `match_rpdos`, and
// `last_received` drives the event-timer check.
void write_times(const SharedCache& cache, std::uint16_t n, Clock::time_point now) {
  cache->write([&](CacheStorage& storage) {
    if (n == 0 || n >= storage.rpdos.size()) return;
    storage.rpdos[n].last_accepted = now;
    storage.rpdos[n].last_received = now;
  });
}

// Each write's data is a view into the field of `writes`, so `writes` must outlive the request;
// both callers keep it alive until the reply.
odstore::SetSubindexBitsRequest bits_request(const std::vector<RpdoWrite>& writes) {
  odstore::SetSubindexBitsRequest request;
  request.check_access = false;
  request.writes.reserve(writes.size());
  for (const RpdoWrite& write : writes)
    request.writes.push_back(
        {write.key, write.subindex, bytes_view(write.field.data()), write.field.length});
  return request;
}

}  // namespace

namespace {

// At most this many frames already queued are written with one command.
constexpr std::size_t kRpdoBatch = 64;

// The RPDOs that take `frame` now (outside their inhibit time), in stored order.
void match_rpdos(const SharedCache& cache, canopen::CanBaseId id, std::vector<RpdoCopy>& matched,
                 logging::RateLimit& missing_lines) {
  matched.clear();
  const Clock::time_point now = Clock::now();
  cache->read([&](const CacheStorage& storage) {
    const auto numbers = storage.rpdos_by_cob_id.find(id.raw());
    if (numbers == storage.rpdos_by_cob_id.end()) return;
    for (const std::uint16_t n : numbers->second) {
      if (n == 0 || n >= storage.rpdos.size()) {
        if (const auto admitted = kLog.admit(logging::Level::Error, missing_lines))
          kLog.error("Error : RPDO Parameter №" + decimal(n) +
                         " isn't contained in cache. Please check dictionary.",
                     admitted);
        continue;
      }
      const RpdoEntry& rpdo = storage.rpdos[n];
      // The COB-ID may have changed since the index was built.
      const auto identifier = canopen::rpdo_identifier(rpdo.cob_id);
      if (!identifier || *identifier != id) continue;
      if (since(rpdo.last_accepted, now) < rpdo.inhibit_time) continue;
      matched.push_back({n, rpdo.mapping, canopen::applies_at_sync(rpdo.transmission_class)});
    }
  });
}

}  // namespace

// Receives frames, matches each to RPDOs, and writes the values of RPDOs that apply at once with
// one command per batch. Values of RPDOs that apply at SYNC go to `pending` instead. Ends when the
// frame channel closes.
asio::awaitable<void> Pdo::run_rpdo_receive(PdoContext context,
                                            common::Receiver<canopen::CanFrame> frames,
                                            std::shared_ptr<PendingSyncWrites> pending) {
  std::vector<RpdoCopy> matched;
  std::vector<RpdoWrite> immediate;
  std::set<std::uint16_t> short_reported;  // RPDOs whose last frame was too short
  // A line per frame at most once a second, per kind.
  logging::RateLimit missing_lines;
  logging::RateLimit short_lines{4};
  logging::RateLimit write_lines;
  for (;;) {
    std::optional<canopen::CanFrame> frame = co_await frames.receive();
    if (!frame) co_return;
    // The frames already queued go with this one: one command writes them all, in order.
    immediate.clear();
    // Read at most once per batch, so a state change within a batch takes effect with the next
    // batch.
    std::optional<bool> operational;  // read once per batch, when a frame matches
    std::optional<std::uint32_t> first_id;
    // The first frame was awaited; the rest are taken without waiting. The batch ends when the
    // queue is empty or 64 frames are taken.
    for (std::size_t taken = 1; frame; ++taken) {
      // RPDOs receive on 11-bit identifiers only.
      const auto base = frame->id().base();
      if (base && !frame->is_rtr())
        match_rpdos(context.cache, *base, matched, missing_lines);
      else
        matched.clear();
      if (!matched.empty() && !operational) {
        // Looked at once a frame matches: most frames of a busy bus are for other nodes.
        const bool state = co_await is_operational(context);
        operational = state;
      }
      // Matched frames outside OPERATIONAL are dropped without a stamp or a report.
      if (!matched.empty() && *operational) {
        for (RpdoCopy& rpdo : matched) {
          auto writes = unpack_rpdo(rpdo.mapping, frame->data());
          if (!writes) {
            // Once per run of short frames; frames that alternate show a few times, then once a
            // second at most.
            if (!short_reported.insert(rpdo.number).second) continue;
            if (const auto admitted = kLog.admit(logging::Level::Error, short_lines))
              kLog.error("Error : RPDO №" + decimal(rpdo.number) + " received " +
                             decimal(static_cast<unsigned>(frame->data().size())) +
                             " data bytes, its mapping takes " +
                             decimal(mapped_bits(rpdo.mapping)) + " bits. The frame is dropped.",
                         admitted);
            continue;
          }
          // The RPDO leaves the short run, so its next short frame is reported again.
          short_reported.erase(rpdo.number);
          // An empty mapping gets no time stamps and no writes.
          if (rpdo.mapping.empty()) continue;
          write_times(context.cache, rpdo.number, Clock::now());
          if (rpdo.at_sync) {
            // The writes wait for the next SYNC, replacing any earlier frame's writes for this
            // RPDO.
            pending->replace(rpdo.number, std::move(*writes));
          } else {
            // Only the first immediate COB-ID of the batch names the failed write in the log,
            // though the batch may span several.
            if (!first_id) first_id = base->raw();
            std::move(writes->begin(), writes->end(), std::back_inserter(immediate));
          }
        }
      }
      if (taken >= kRpdoBatch) break;
      frame = frames.try_receive();
    }
    // A batch with no immediate writes sends no command.
    if (immediate.empty()) continue;

    const odstore::SetSubindexBitsRequest request = bits_request(immediate);
    // One command writes the whole batch in frame order; on failure the values are logged and
    // lost, not retried.
    auto reply = co_await RedisQueryTool::query<SetSubindexBits>(context.connection, request);
    if (reply) continue;
    if (const auto admitted = kLog.admit(logging::Level::Error, write_lines))
      kLog.error(fmt::format("Internal error occured while processing RPDO with 0x{:X} COB ID : "
                             "invalid response from database. Request - {} Error - {}.",
                             *first_id, request_text(request), reply.error().message),
                 admitted);
  }
}

// On each SYNC received while OPERATIONAL, writes all parked RPDO values in one command. Outside
// OPERATIONAL they stay parked until a later SYNC.
asio::awaitable<void> Pdo::run_sync_rpdo(PdoContext context,
                                         common::BroadcastReceiver<canopen::CanFrame> sync,
                                         std::shared_ptr<PendingSyncWrites> pending) {
  logging::RateLimit write_lines;  // a failed write per SYNC at most once a second
  for (;;) {
    const auto received = co_await sync.receive();
    if (std::holds_alternative<common::Closed>(received)) co_return;
    const bool operational = co_await is_operational(context);
    if (!operational || pending->empty()) continue;
    // Taken out under the lock; a frame that comes during the write waits for the next SYNC.
    const std::vector<RpdoWrite> writes = pending->take();
    const odstore::SetSubindexBitsRequest request = bits_request(writes);
    auto reply = co_await RedisQueryTool::query<SetSubindexBits>(context.connection, request);
    if (reply) continue;
    if (const auto admitted = kLog.admit(logging::Level::Error, write_lines))
      kLog.error(
          "Internal error occured while SYNCing RPDO frames : invalid response from "
          "database. Request - " +
              request_text(request) + " Error - " + reply.error().message + ".",
          admitted);
  }
}

namespace {

// Reads the status words of `keys` and writes them back with bit 8 set or cleared.
asio::awaitable<void> flip_deadline_bits(const PdoContext& context,
                                         const std::vector<std::string>& keys, bool missed) {
  if (keys.empty()) co_return;
  const auto failed = [](const std::string& request, const std::string& error) {
    kLog.error(
        "Internal error occured while processing RPDO Event Timer : invalid response from "
        "database. Request - " +
        request + ". Error - " + error + ".");
  };
  odstore::GetSubindexBatchHashRequest read;
  read.check_access = false;
  for (const std::string& key : keys) read.subindices.push_back({key, kRpdoStatusSubindex});
  auto values = co_await RedisQueryTool::query<GetSubindexBatchHash>(context.connection, read);
  if (!values) {
    failed(request_text(read), values.error().message);
    co_return;
  }
  odstore::SetSubindexBatchHashRequest write;
  write.check_access = false;
  // A reply shorter than the key list leaves the extra keys unchanged.
  for (std::size_t i = 0; i < values->size() && i < keys.size(); ++i) {
    const auto* status = std::get_if<std::uint16_t>(&(*values)[i].value);
    if (status == nullptr) continue;
    const auto changed = static_cast<std::uint16_t>(missed ? (*status | kRpdoDeadlineMissed)
                                                           : (*status & ~kRpdoDeadlineMissed));
    write.writes.push_back({keys[i], kRpdoStatusSubindex, changed});
  }
  if (write.writes.empty()) co_return;
  auto written = co_await RedisQueryTool::query<SetSubindexBatchHash>(context.connection, write);
  if (!written) failed(request_text(write), written.error().message);
}

}  // namespace

// The period is read from the cache on every round and capped by `kLongestDeadlineCheck`, so a
// changed period takes effect within that bound. The task ends when the timer is cancelled.
asio::awaitable<void> Pdo::run_rpdo_event_timer(PdoContext context) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::vector<std::string> missed;
  std::vector<std::string> resumed;
  for (;;) {
    const std::uint16_t period =
        context.cache->read([](const CacheStorage& storage) { return storage.rpdo_timer_period; });
    timer.expires_after(
        std::min<Clock::duration>(std::chrono::milliseconds(period), kLongestDeadlineCheck));
    boost::system::error_code error;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;

    missed.clear();
    resumed.clear();
    const Clock::time_point now = Clock::now();
    // A write lock, because the check updates `in_time`.
    context.cache->write([&](CacheStorage& storage) {
      for (RpdoEntry& rpdo : storage.rpdos) {
        // An RPDO never received, or one with an event timer of 0, is not watched.
        if (rpdo.number == 0 || !rpdo.last_received || rpdo.event_timer.count() == 0) continue;
        // Only transitions produce writes. With an event timer of 100 ms and the last frame 150 ms
        // ago, an RPDO in time is marked missed. After its next frame, a round finds it not late
        // and marks it resumed.
        const bool late = since(*rpdo.last_received, now) >= rpdo.event_timer;
        if (late && rpdo.in_time) {
          rpdo.in_time = false;
          missed.push_back(kRpdoParameterPrefix + decimal(rpdo.number));
        } else if (!late && !rpdo.in_time) {
          rpdo.in_time = true;
          resumed.push_back(kRpdoParameterPrefix + decimal(rpdo.number));
        }
      }
    });
    // Both flips run after the cache lock is released, missed first; each is one read and at most
    // one write.
    co_await flip_deadline_bits(context, missed, true);
    co_await flip_deadline_bits(context, resumed, false);
  }
}

}  // namespace nodeherald
