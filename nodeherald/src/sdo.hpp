// The node's SDO server task: takes the frames the broker routes to the SDO channel, serves the
// requests addressed to this node (0x600 + node id) with the protocol of canopen::SdoServer, and
// answers on 0x580 + node id. The object index of a request names the object through the
// index-to-key map; the subindex is the object's subindex. Reads use GET_SUBINDEX, writes
// SET_SUBINDEX_BITS with the bytes received, both with the access right checked. A query that
// the dictionary does not answer within the SDO time-out is given up and the request aborted.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "canopen-core/frame.hpp"
#include "canopen-core/sdo_server.hpp"
#include "common/asio/channel.hpp"
#include "common/log/log.hpp"
#include "daemon.hpp"
#include "redis_query_tool.hpp"

namespace nodeherald {

// The abort code that answers a refusal of the dictionary.
std::uint32_t sdo_abort_code(const DictionaryError& error) noexcept;

// The log text of a client's abort: the text of a known code, else the code, index and
// subindex in decimal.
std::string sdo_abort_log_text(const canopen::SdoClientAbort& aborted);

class Sdo {
 public:
  Sdo(Connection connection, common::Receiver<canopen::CanFrame> frames, common::Sender<TxBatch> tx,
      std::shared_ptr<std::atomic<std::uint8_t>> node_id);

  // Object index to object key; set before the task starts.
  void set_index_map(std::map<std::uint16_t, std::string> keys) { keys_ = std::move(keys); }

  // The server task: serves until the SDO channel is closed. A transfer that sees no request for
  // a second is aborted. Runs on one strand (the task's own), where it also starts the watch of
  // that timeout.
  static boost::asio::awaitable<void> run(std::shared_ptr<Sdo> sdo);

  // Serves one frame: the answers, empty for a frame that is no request to this node or needs
  // none.
  boost::asio::awaitable<TxBatch> handle_frame(const canopen::CanFrame& frame);

  canopen::SdoTransferState state() const noexcept { return server_.state(); }

 private:
  boost::asio::awaitable<void> read(const canopen::SdoRead& request);
  boost::asio::awaitable<void> write(const canopen::SdoWrite& request);
  boost::asio::awaitable<void> watch_timeout(std::shared_ptr<Sdo> self);
  TxBatch take_answers();

  Connection connection_;
  common::Receiver<canopen::CanFrame> frames_;
  common::Sender<TxBatch> tx_;
  std::shared_ptr<std::atomic<std::uint8_t>> node_id_;
  std::map<std::uint16_t, std::string> keys_;
  canopen::SdoServer server_;
  std::vector<canopen::SdoPayload> answers_;
  std::vector<std::uint8_t> value_;
  // The timeout watch: its timer, whether it watches a transfer, the end of the last request,
  // whether a request is in service, whether the task has ended.
  using Clock = boost::asio::steady_timer::clock_type;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  bool watching_ = false;
  Clock::time_point last_request_{};
  bool busy_ = false;
  bool stopped_ = false;
  // A stream of requests may repeat these lines: each kind at most once a second.
  logging::RateLimit client_abort_lines_;
  logging::RateLimit query_lines_;
};

}  // namespace nodeherald
