#include "workers/client_request/client_request_worker.hpp"

#include <fmt/format.h>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <variant>

#include "database/command_client.hpp"
#include "workers/common/client_message.hpp"
#include "workers/common/oneshot.hpp"
#include "workers/worker_status.hpp"

namespace regrelay {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::fail;
using modbus::ModbusRequest;
using modbus::ModbusResponse;
using Outcome = common::Result<void, Error>;

namespace {

constexpr logging::Target kLog{"regrelay::workers::client_request_worker"};

// Status subindices the worker writes codes into.
constexpr std::uint8_t kStateField = 1;
constexpr std::uint8_t kLastResultField = 2;
constexpr std::uint8_t kConfigurationField = 3;
// Last result codes.
constexpr std::uint8_t kSucceeded = 0;
constexpr std::uint8_t kFailed = 1;
constexpr std::uint8_t kUnderWay = 2;
constexpr std::uint8_t kDataValues = 125;

asio::awaitable<void> set_state(ClientRequestContext& c, ClientRequestState state) {
  co_await set_status_code(c, c.status, kStateField, static_cast<std::uint8_t>(state));
}
asio::awaitable<void> set_configuration(ClientRequestContext& c, ConfigurationStatus status) {
  co_await set_status_code(c, c.status, kConfigurationField, static_cast<std::uint8_t>(status));
}
asio::awaitable<void> set_last_result(ClientRequestContext& c, std::uint8_t result) {
  co_await set_status_code(c, c.status, kLastResultField, result);
}
asio::awaitable<void> set_running(ClientRequestContext& c, bool running) {
  c.running.store(running);
  co_await set_state(c, running ? ClientRequestState::Working : ClientRequestState::NotWorking);
  co_await set_configuration(c, ConfigurationStatus::Good);
}

// The status changes, refreshed from the counters first.
asio::awaitable<StatusUpdate> take_changes(ClientRequestContext& c) {
  auto status = co_await c.status.lock();
  c.counters.read([&](const RequestCounters& counters) { refresh_status(*status, counters); });
  co_return status->take_changes();
}

// Writes the status changes now (also when there are none).
asio::awaitable<common::Result<void, Error>> write_status(ClientRequestContext& c) {
  auto update = co_await take_changes(c);
  co_return co_await database::set_subindices(*c.redis, update.key, update.values);
}

void log_failure(const Outcome& outcome) {
  if (!outcome) kLog.error(outcome.error().message);
}

// Sends the status changes now (also when there are none) without waiting for the reply; a
// failure is logged when the reply comes. Whatever the caller writes next goes out after it.
asio::awaitable<void> send_status(ClientRequestContext& c, const asio::any_io_executor& executor,
                                  database::Done done) {
  auto update = co_await take_changes(c);
  database::send_set_subindices(*c.redis, executor, std::move(update.key), std::move(update.values),
                                std::move(done));
}

// Status writes sent and not answered yet. Past kMaxUnanswered the next mark is awaited: its
// reply comes after all of theirs, so a server slower than the slave holds the loop instead of
// letting the outgoing commands pile up.
class UnansweredWrites {
 public:
  static constexpr std::uint32_t kMaxUnanswered = 64;

  bool room() const noexcept { return count_->load(std::memory_order_relaxed) < kMaxUnanswered; }
  // The reply handler of one more sent write: logs a failure and counts the write answered.
  database::Done sent() {
    count_->fetch_add(1, std::memory_order_relaxed);
    return [count = count_](Outcome result) {
      count->fetch_sub(1, std::memory_order_relaxed);
      log_failure(result);
    };
  }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> count_ =
      std::make_shared<std::atomic<std::uint32_t>>(0);
};

asio::awaitable<Outcome> clear_data(ClientRequestContext& c) {
  std::vector<odstore::SubindexValuePair> zeros;
  zeros.reserve(kDataValues);
  for (std::uint8_t s = 1; s <= kDataValues; ++s) zeros.emplace_back(s, std::uint16_t{0});
  co_return co_await database::set_subindices(*c.redis, client_request_key(c.number, "Data"),
                                              zeros);
}

std::uint8_t function_code_of(const ModbusResponse& response) {
  return std::visit(
      [](const auto& r) -> std::uint8_t {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, modbus::ModbusException>)
          return r.function_code;
        else
          return R::kFunctionCode;
      },
      response.kind);
}

// The data bytes of a read answer; nothing for a write answer or an exception.
const modbus::Bytes* data_of(const ModbusResponse& response) {
  return std::visit(
      [](const auto& r) -> const modbus::Bytes* {
        if constexpr (requires { r.data; })
          return &r.data;
        else
          return nullptr;
      },
      response.kind);
}

// The request of the configuration, with the Data values a write sends.
asio::awaitable<common::Result<ModbusRequest, Error>> build_request(ClientRequestContext& c,
                                                                    const RequestConfig& config) {
  const std::uint8_t fc = config.function_code;
  std::vector<std::uint16_t> values;
  if (const std::uint16_t count = values_to_read_for_write(config); count != 0) {
    auto read =
        co_await database::read_request_data(*c.redis, c.number, static_cast<std::uint8_t>(count));
    if (!read) co_return fail(std::move(read).error());
    auto numbers = uint16_values(*read);
    if (!numbers) co_return fail(std::move(numbers).error());
    values = std::move(*numbers);
  }
  const auto bytes = [](const std::string& text) {
    return modbus::Bytes(text.begin(), text.end());
  };
  const std::uint16_t first = values.empty() ? 0 : values.front();
  using Q = ModbusRequest;
  switch (fc) {
    case 1:
      co_return ModbusRequest(Q::ReadCoils{config.address, config.quantity});
    case 2:
      co_return ModbusRequest(Q::ReadDiscreteInputs{config.address, config.quantity});
    case 3:
      co_return ModbusRequest(Q::ReadHoldingRegisters{config.address, config.quantity});
    case 4:
      co_return ModbusRequest(Q::ReadInputRegisters{config.address, config.quantity});
    case 5:
      co_return ModbusRequest(Q::WriteSingleCoil{config.address, first});
    case 6:
      co_return ModbusRequest(Q::WriteSingleRegister{config.address, first});
    case 15:
      co_return ModbusRequest(Q::WriteMultipleCoils{config.address, config.quantity,
                                                    bytes(values_to_coil_bytes(values))});
    case 16:
      co_return ModbusRequest(Q::WriteMultipleRegisters{config.address, config.quantity,
                                                        bytes(values_to_bytes(values))});
    case 23:
      co_return ModbusRequest(
          Q::ReadWriteMultipleRegisters{config.address, config.quantity, config.write_address,
                                        config.write_quantity, bytes(values_to_bytes(values))});
    default:
      co_return fail(Error(fmt::format("Unexpected Error - Unsupported function code ({})", fc)));
  }
}

// The client worker is not running: the state says so until its queue takes jobs again (the
// transaction then ends without being sent) or the worker is stopped.
asio::awaitable<void> wait_for_master(ClientRequestContext& c, const RequestConfig& config,
                                      const common::CancellationToken& token) {
  co_await set_state(c, ClientRequestState::MasterInterfaceIsNotEnabled);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    const bool accepts = co_await config.slot->accepts_requests();
    if (accepts) {
      co_await set_state(c, ClientRequestState::Working);
      co_return;
    }
    pause.expires_after(std::chrono::seconds(1));
    boost::system::error_code ignored;
    auto waited = co_await (token.cancelled() ||
                            pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
    if (waited.index() == 0) co_return;
  }
}

template <class F>
void count(ClientRequestContext& c, F&& change) {
  c.counters.write(std::forward<F>(change));
}

asio::awaitable<void> record_success(ClientRequestContext& c) {
  count(c, [](RequestCounters& n) { ++n.successes; });
  co_await set_last_result(c, kSucceeded);
}

// A transaction whose answer's values are on their way into the Data object: it ends when the
// store's reply comes, with the success counted and the Status sent after it, never before.
struct StoreUnderWay {
  OneshotReceiver<Outcome> reply;
};
// How a transaction went: ended, or its Data store under way.
using Recorded = std::variant<Outcome, StoreUnderWay>;

// Sends the values to the Data object without waiting; the reply comes through the receiver.
StoreUnderWay send_data(ClientRequestContext& c, const asio::any_io_executor& executor,
                        std::vector<odstore::SubindexValuePair> values) {
  auto [done, reply] = make_oneshot<Outcome>(executor);
  database::send_set_subindices(
      *c.redis, executor, client_request_key(c.number, "Data"), std::move(values),
      [done = std::make_shared<OneshotSender<Outcome>>(std::move(done))](Outcome stored) {
        done->send(std::move(stored));
      });
  return StoreUnderWay{std::move(reply)};
}

// What an answer or a failure makes of the Data object, the counters and the last result.
asio::awaitable<Recorded> record_outcome(ClientRequestContext& c, const RequestConfig& config,
                                         ClientResult result) {
  count(c, [](RequestCounters& n) { ++n.transactions; });
  const auto failed_first = [&]() -> asio::awaitable<Outcome> {
    if (config.clear_on_error) co_return co_await clear_data(c);
    co_return Outcome{};
  };

  if (result && function_code_of(*result) == config.function_code) {
    const std::int64_t now = answer_time_now();
    count(c, [&](RequestCounters& n) { n.last_answer_time = now; });
    if (const auto* exception = std::get_if<modbus::ModbusException>(&result->kind)) {
      if (kLog.enabled(logging::Level::Debug))
        kLog.debug(fmt::format("Received exception {}", modbus::to_string(*exception)));
      count(c, [](RequestCounters& n) { ++n.exceptions; });
      co_await set_last_result(c, kFailed);
      auto cleared = co_await failed_first();
      co_return std::move(cleared);
    }
    if (const auto* data = data_of(*result)) {
      const auto executor = co_await asio::this_coro::executor;
      co_return send_data(c, executor,
                          bytes_to_values(std::string_view(
                              reinterpret_cast<const char*>(data->data()), data->size())));
    }
    co_await record_success(c);
    co_return Outcome{};
  }

  // Every other outcome is a failure of the transaction.
  const auto* io = result ? nullptr : std::get_if<ClientError::IOError>(&result.error().kind);
  if (io == nullptr) {
    auto cleared = co_await failed_first();
    if (!cleared) co_return std::move(cleared);
  }
  const bool no_answer =
      !result && !std::holds_alternative<ClientError::InvalidResponse>(result.error().kind);
  count(c, [&](RequestCounters& n) {
    ++(no_answer ? n.no_answers : n.unexpected_answers);
    n.last_answer_time = 0;
  });
  co_await set_last_result(c, kFailed);
  if (io != nullptr && io->error != std::errc::connection_refused)
    co_return Outcome(fail(Error(io->text())));
  co_return Outcome{};
}

// The end of a transaction whose Data store was under way: the store's reply, then the success
// and the Status.
asio::awaitable<void> finish_store(ClientRequestContext& c, StoreUnderWay store,
                                   const asio::any_io_executor& executor, database::Done sent) {
  auto stored = co_await store.reply.receive();
  Outcome outcome = stored ? std::move(*stored) : Outcome(fail(Error("Callback channel dropped")));
  if (outcome) co_await record_success(c);
  log_failure(outcome);
  co_await send_status(c, executor, std::move(sent));
}

// A transaction's request handed to the client worker: the answer to wait for, none when the
// worker takes no requests.
struct Handed {
  std::optional<OneshotReceiver<ClientResult>> answer;
};
using Sending = common::Result<Handed, Error>;

asio::awaitable<Sending> send_request(ClientRequestContext& c, const RequestConfig& config) {
  auto request = co_await build_request(c, config);
  if (!request) co_return fail(std::move(request).error());
  const auto executor = co_await asio::this_coro::executor;
  auto [reply, answer] = make_oneshot<ClientResult>(executor);
  ClientMessage job{config.master_interface.address, config.unit_id, std::move(*request),
                    std::move(reply)};
  const bool taken = co_await config.slot->send(std::move(job));
  if (!taken) co_return Handed{};
  co_return Handed{std::move(answer)};
}

// The rest of a transaction once its request was handed over (or refused).
asio::awaitable<Recorded> complete_transaction(ClientRequestContext& c, const RequestConfig& config,
                                               Sending sending,
                                               const common::CancellationToken& token) {
  if (!sending) co_return Outcome(fail(std::move(sending).error()));
  if (!sending->answer) {
    co_await wait_for_master(c, config, token);
    co_return Outcome{};
  }
  // A stop does not wait behind the client's queue: the answer is given up and nothing counted.
  auto answered = co_await (sending->answer->receive() || token.fired());
  if (answered.index() == 1) co_return Outcome{};
  auto& result = std::get<0>(answered);
  if (!result) co_return Outcome(fail(Error("Callback channel dropped")));
  co_return co_await record_outcome(c, config, std::move(*result));
}

// Waits for the next event: the period, a trigger, or the stop. True for an event.
class EventSource {
 public:
  EventSource(const RequestConfig& config, std::optional<common::Receiver<TriggerEvent>> triggers,
              asio::any_io_executor executor)
      : periodic_(config.event_type != 2),
        period_(config.period),
        triggers_(std::move(triggers)),
        timer_(std::move(executor)) {}

  asio::awaitable<bool> next(const common::CancellationToken& token) {
    timer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(period_));
    if (token.is_cancelled()) co_return false;
    if (pending_ > 0) {
      --pending_;
      co_return true;
    }
    for (;;) {
      if (periodic_ && triggers_) {
        const bool event = co_await period_or_trigger(token);
        if (event) co_return true;
        if (token.is_cancelled()) co_return false;
      } else if (periodic_) {
        // A period that ran out already (a period of 0) is not waited for.
        if (timer_.expiry() <= asio::steady_timer::clock_type::now()) co_return true;
        auto event = co_await (token.fired() || sleep());
        co_return event.index() == 1;
      } else if (triggers_) {
        auto event = co_await (token.fired() || triggers_->receive());
        if (event.index() == 0) co_return false;
        if (std::get<1>(event)) co_return true;
        triggers_.reset();  // closed and empty: only the stop is left
      } else {
        co_await token.cancelled();
        co_return false;
      }
    }
  }
  void close() {
    if (triggers_) triggers_->close();
  }
  // Whether next() would give an event without waiting: a period of 0, or an event taken and not
  // yet reported.
  bool due_now() const noexcept {
    return pending_ > 0 || (periodic_ && period_ <= std::chrono::nanoseconds::zero());
  }

 private:
  // Waits for the period and a trigger at once. A trigger taken from the channel while the period
  // ran out (or the stop came) at the same moment is kept for the next call, never lost. False
  // when neither came: the stop, or the trigger channel closed (it is then dropped).
  asio::awaitable<bool> period_or_trigger(const common::CancellationToken& token) {
    namespace ex = asio::experimental;
    const auto executor = co_await asio::this_coro::executor;
    auto [order, cancel_error, sleep_error, receive_error, trigger] =
        co_await ex::make_parallel_group(
            asio::co_spawn(executor, token.cancelled(), asio::deferred),
            asio::co_spawn(executor, sleep(), asio::deferred),
            asio::co_spawn(executor, triggers_->receive(), asio::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    const bool triggered = !receive_error && trigger.has_value();
    if (!receive_error && !trigger) triggers_.reset();
    const int events = (order[0] == 1 ? 1 : 0) + (triggered ? 1 : 0);
    if (order[0] == 0 || events == 0) {
      pending_ += events;
      co_return false;
    }
    pending_ += events - 1;
    co_return true;
  }

  asio::awaitable<void> sleep() {
    boost::system::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  bool periodic_;
  std::chrono::nanoseconds period_;
  std::optional<common::Receiver<TriggerEvent>> triggers_;
  asio::steady_timer timer_;
  int pending_ = 0;  // events taken and not yet reported
};

}  // namespace

ClientRequestContext::ClientRequestContext(std::uint8_t number_, redis::ConnectionPtr redis_,
                                           std::shared_ptr<const ClientMap> clients_,
                                           std::shared_ptr<TriggerSlot> trigger_slot_)
    : number(number_),
      redis(std::move(redis_)),
      clients(std::move(clients_)),
      trigger_slot(std::move(trigger_slot_)),
      status(fresh_client_request_status(number_)) {}

const logging::Target& ClientRequestKind::log_target() {
  return kLog;
}

asio::awaitable<Outcome> ClientRequestKind::run(std::shared_ptr<Context> context,
                                                common::CancellationToken token) {
  Context& c = *context;
  auto settings = co_await ClientRequestSettings::read(*c.redis, c.number);
  if (!settings) co_return fail(std::move(settings).error());
  auto checked = check_settings(*settings, *c.clients);
  if (const auto* refused = std::get_if<1>(&checked)) {
    const auto [state, configuration] = *refused;
    co_await set_state(c, state);
    co_await set_configuration(c, configuration);
    if (state == ClientRequestState::NotWorking && configuration == ConfigurationStatus::Good)
      co_return Outcome{};
    co_return fail(Error(
        fmt::format("Wrong configuration {} {}", debug_text(state), debug_text(configuration))));
  }
  const RequestConfig& config = std::get<0>(checked);

  {
    auto status = co_await c.status.lock();
    *status = fresh_client_request_status(c.number);
  }
  c.counters.write([](RequestCounters& n) { n = RequestCounters{}; });
  const auto executor = co_await asio::this_coro::executor;
  std::optional<common::Receiver<TriggerEvent>> triggers;
  if (config.event_type != 1) triggers.emplace(co_await c.trigger_slot->renew(executor));
  const std::string settings_key = client_request_key(c.number, "Settings");
  const odstore::SubindexValue no_trigger(std::uint8_t{0});
  auto reset = co_await database::set_subindex(*c.redis, settings_key, 12, no_trigger);
  if (!reset) co_return fail(std::move(reset).error());

  co_await set_running(c, true);
  log_failure(co_await write_status(c));
  const std::string status_key = client_request_key(c.number, "Status");
  EventSource events(config, std::move(triggers), executor);
  UnansweredWrites unanswered;
  // Neither the mark of a transaction under way nor the Status after it waits for its reply: both
  // go out in order with the transaction's own writes (a watcher sees the mark, then the Data, then
  // the Status), and a failure is logged when the reply comes. The Status is only sent once the
  // Data is stored, so a failed store never shows as a success.
  const auto mark = [&]() -> asio::awaitable<void> {
    {
      // The mark goes out at once, without flagging a state change.
      auto status = co_await c.status.lock();
      status->set(kLastResultField, kUnderWay);
    }
    if (unanswered.room()) {
      database::send_set_subindex(*c.redis, executor, status_key, kLastResultField, kUnderWay,
                                  unanswered.sent());
    } else {
      const odstore::SubindexValue under_way(kUnderWay);
      auto marked =
          co_await database::set_subindex(*c.redis, status_key, kLastResultField, under_way);
      log_failure(marked);
    }
  };
  // The last transaction, while its Data store is under way.
  std::optional<StoreUnderWay> storing;
  for (;;) {
    // When the next transaction is due at once, its request goes out while the last one's store
    // is answered; otherwise the last one ends first, and its Status is not held back by the wait.
    if (storing && !events.due_now()) {
      co_await finish_store(c, std::move(*storing), executor, unanswered.sent());
      storing.reset();
    }
    const bool due = co_await events.next(token);
    if (!due) break;
    std::optional<Sending> sending;
    if (storing) {
      auto sent = co_await send_request(c, config);
      sending.emplace(std::move(sent));
      co_await finish_store(c, std::move(*storing), executor, unanswered.sent());
      storing.reset();
      co_await mark();
    } else {
      co_await mark();
      auto sent = co_await send_request(c, config);
      sending.emplace(std::move(sent));
    }
    auto recorded = co_await complete_transaction(c, config, std::move(*sending), token);
    if (auto* store = std::get_if<StoreUnderWay>(&recorded)) {
      storing.emplace(std::move(*store));
      continue;
    }
    log_failure(std::get<Outcome>(recorded));
    co_await send_status(c, executor, unanswered.sent());
  }
  if (storing) co_await finish_store(c, std::move(*storing), executor, unanswered.sent());
  co_await set_running(c, false);
  log_failure(co_await write_status(c));
  events.close();
  co_return Outcome{};
}

asio::awaitable<std::vector<StatusUpdate>> ClientRequestKind::take_status_updates(
    Context& context) {
  std::vector<StatusUpdate> updates;
  updates.push_back(co_await take_changes(context));
  co_return updates;
}

}  // namespace regrelay
