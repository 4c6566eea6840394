// One client request slot at work: reads and checks the slot's settings when it starts, then
// repeats its Modbus transaction on the period, on the trigger, or on both, through the client
// worker the settings name, keeps the Data object in step with the answers and reports
// "Modbus/Client Requests/Request <n>/Status".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/redis/connection.hpp"
#include "common/rw_locked.hpp"
#include "workers/client_request/request_settings.hpp"
#include "workers/common/client_map.hpp"
#include "workers/common/trigger_slot.hpp"
#include "workers/common/worker.hpp"

namespace regrelay {

struct ClientRequestContext : WorkerFrame {
  std::uint8_t number;
  redis::ConnectionPtr redis;
  std::shared_ptr<const ClientMap> clients;
  // Shared with the change listener, which sends the slot's trigger events through it.
  std::shared_ptr<TriggerSlot> trigger_slot;
  AsyncLocked<StatusRecord> status;
  common::RwLocked<RequestCounters> counters;

  ClientRequestContext(std::uint8_t number, redis::ConnectionPtr redis,
                       std::shared_ptr<const ClientMap> clients,
                       std::shared_ptr<TriggerSlot> trigger_slot);
};

struct ClientRequestKind {
  using Context = ClientRequestContext;
  static const logging::Target& log_target();
  static boost::asio::awaitable<common::Result<void, Error>> run(std::shared_ptr<Context> context,
                                                                 common::CancellationToken token);
  static boost::asio::awaitable<std::vector<StatusUpdate>> take_status_updates(Context& context);
};
using ClientRequestWorker = Worker<ClientRequestKind>;

}  // namespace regrelay
