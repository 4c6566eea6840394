#include "sdo.hpp"

#include <chrono>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "canopen-core/sdo_abort.hpp"
#include "canopen-core/value_bytes.hpp"
#include "common/log/log.hpp"

namespace nodeherald {

namespace asio = boost::asio;
using canopen::SdoAbortCode;

namespace {

constexpr logging::Target kLog("nodeherald::sdo");
// Room for the largest batch, a whole sub-block of a block upload.
constexpr std::size_t kSdoAnswerReserve = canopen::kSdoMaxBlockSize + 1;

constexpr std::uint32_t code(SdoAbortCode code) {
  return static_cast<std::uint32_t>(code);
}

// What answers a request whose query failed: a dictionary that could not be reached in time
// could not take or give the data; a reply that makes no sense is a general error.
std::uint32_t failed_query_code(const QueryError& error) {
  return code(error.unreachable ? SdoAbortCode::StoreFailed : SdoAbortCode::General);
}

// Runs a dictionary query for at most the SDO time-out. A query still unanswered then is given
// up (its reply, should it come, is dropped) and fails as unreachable: the client gets its abort
// while it still waits for it, never a late answer that it would pair with its next request.
template <class T>
asio::awaitable<QueryResult<T>> within_timeout(asio::awaitable<QueryResult<T>> query) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, canopen::kSdoTimeout);
  auto outcome =
      co_await (std::move(query) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return common::fail(QueryError{
      fmt::format("The dictionary did not answer within {} ms", canopen::kSdoTimeout.count()),
      true});
}

}  // namespace

std::uint32_t sdo_abort_code(const DictionaryError& error) noexcept {
  using odstore::DictionaryErrorKind;
  using odstore::ObjectError;
  switch (error.kind) {
    case DictionaryErrorKind::AlreadyExists:
      return code(SdoAbortCode::UnsupportedAccess);
    case DictionaryErrorKind::DoesNotExist:
      return code(SdoAbortCode::NoObject);
    case DictionaryErrorKind::WrongType:
      return code(SdoAbortCode::LengthMismatch);
    case DictionaryErrorKind::UnexpectedFailure:
      return code(SdoAbortCode::General);
    case DictionaryErrorKind::ObjectError:
      break;
  }
  switch (error.object_error) {
    case ObjectError::SubindexAlreadyExists:
      return code(SdoAbortCode::UnsupportedAccess);
    case ObjectError::SubindexDoesNotExist:
    case ObjectError::InvalidSubindex:
      return code(SdoAbortCode::NoSubindex);
    case ObjectError::SubindexIsWriteOnly:
      return code(SdoAbortCode::WriteOnly);
    case ObjectError::SubindexIsReadOnly:
      return code(SdoAbortCode::ReadOnly);
    case ObjectError::ArrayCannotHaveGaps:
    case ObjectError::ArrayValuesMustHaveTheSameType:
    case ObjectError::WrongDataType:
    case ObjectError::CallbackFailed:
      return code(SdoAbortCode::LengthMismatch);
  }
  return code(SdoAbortCode::General);
}

std::string sdo_abort_log_text(const canopen::SdoClientAbort& aborted) {
  if (const auto text = canopen::sdo_abort_text(aborted.code)) return std::string(*text);
  return fmt::format(
      "Received SDO Abort Transfer message with uncategorized error code - {}. Index - {}, "
      "Subindex - {}.",
      aborted.code, aborted.index, aborted.subindex);
}

Sdo::Sdo(Connection connection, common::Receiver<canopen::CanFrame> frames,
         common::Sender<TxBatch> tx, std::shared_ptr<std::atomic<std::uint8_t>> node_id)
    : connection_(std::move(connection)),
      frames_(std::move(frames)),
      tx_(std::move(tx)),
      node_id_(std::move(node_id)) {
  answers_.reserve(kSdoAnswerReserve);
}

asio::awaitable<TxBatch> Sdo::handle_frame(const canopen::CanFrame& frame) {
  if (!canopen::is_sdo_request(frame, node_id_->load())) co_return TxBatch{};
  const canopen::SdoAction action = server_.on_request(frame.data(), answers_);
  if (const auto* read_request = std::get_if<canopen::SdoRead>(&action)) {
    co_await read(*read_request);
  } else if (const auto* write_request = std::get_if<canopen::SdoWrite>(&action)) {
    co_await write(*write_request);
  } else if (const auto* aborted = std::get_if<canopen::SdoClientAbort>(&action)) {
    if (const auto admitted = kLog.admit(logging::Level::Error, client_abort_lines_))
      kLog.error(sdo_abort_log_text(*aborted), admitted);
  }
  co_return take_answers();
}

asio::awaitable<void> Sdo::read(const canopen::SdoRead& request) {
  const auto key = keys_.find(request.index);
  if (key == keys_.end()) {
    server_.on_read(common::fail(code(SdoAbortCode::NoObject)), answers_);
    co_return;
  }
  const odstore::GetSubindexRequest query{key->second, true, request.subindex};
  auto reply = co_await within_timeout(RedisQueryTool::query<GetSubindex>(connection_, query));
  if (!reply) {
    if (const auto admitted = kLog.admit(logging::Level::Error, query_lines_))
      kLog.error(reply.error().message, admitted);
    server_.on_read(common::fail(failed_query_code(reply.error())), answers_);
    co_return;
  }
  if (!*reply) {
    server_.on_read(common::fail(sdo_abort_code(reply->error())), answers_);
    co_return;
  }
  canopen::value_bytes(reply->value(), value_);
  server_.on_read(std::span<const std::uint8_t>(value_), answers_);
}

asio::awaitable<void> Sdo::write(const canopen::SdoWrite& request) {
  const auto key = keys_.find(request.index);
  if (key == keys_.end()) {
    server_.on_write(common::fail(code(SdoAbortCode::NoObject)), answers_);
    co_return;
  }
  const std::string_view data(reinterpret_cast<const char*>(request.data.data()),
                              request.data.size());
  const odstore::SetSubindexBitsRequest query{
      true,
      {odstore::SubindexBitsWrite{key->second, request.subindex, data,
                                  static_cast<std::uint32_t>(8 * request.data.size())}}};
  auto reply = co_await within_timeout(RedisQueryTool::query<SetSubindexBits>(connection_, query));
  if (!reply) {
    if (const auto admitted = kLog.admit(logging::Level::Error, query_lines_))
      kLog.error(reply.error().message, admitted);
    server_.on_write(common::fail(failed_query_code(reply.error())), answers_);
    co_return;
  }
  // A reply without a result for the write is no success.
  if (reply->empty()) {
    if (const auto admitted = kLog.admit(logging::Level::Error, query_lines_))
      kLog.error("The dictionary answered a write of " + key->second + " without a result",
                 admitted);
    server_.on_write(common::fail(code(SdoAbortCode::General)), answers_);
    co_return;
  }
  const auto& result = reply->front();
  if (result.error) {
    server_.on_write(common::fail(sdo_abort_code(*result.error)), answers_);
    co_return;
  }
  server_.on_write({}, answers_);
}

TxBatch Sdo::take_answers() {
  TxBatch batch;
  if (answers_.empty()) return batch;
  batch.reserve(answers_.size());
  // The identifier of the node id as it is now.
  const auto id = canopen::CanBaseId::masked(0x580u | node_id_->load());
  for (const auto& payload : answers_)
    batch.push_back(canopen::CanFrame::make(id, payload).value());
  answers_.clear();
  return batch;
}

asio::awaitable<void> Sdo::run(std::shared_ptr<Sdo> sdo) {
  const auto executor = co_await asio::this_coro::executor;
  sdo->timer_ = std::make_unique<asio::steady_timer>(executor);
  sdo->timer_->expires_at(Clock::time_point::max());
  asio::co_spawn(executor, sdo->watch_timeout(sdo), asio::detached);
  // However the serving ends, the watch ends with it.
  struct StopWatch {
    Sdo& sdo;
    ~StopWatch() {
      sdo.stopped_ = true;
      sdo.timer_->cancel();
    }
  } stop_watch{*sdo};

  for (;;) {
    const std::optional<canopen::CanFrame> frame = co_await sdo->frames_.receive();
    if (!frame) co_return;
    // Only requests to this node count against the timeout.
    if (!canopen::is_sdo_request(*frame, sdo->node_id_->load())) continue;
    sdo->busy_ = true;
    TxBatch answers = co_await sdo->handle_frame(*frame);
    sdo->busy_ = false;
    sdo->last_request_ = Clock::now();
    // The watch is woken only when a transfer starts; while it runs, the watch moves its own
    // deadline on from the last request.
    if (sdo->server_.state() != canopen::SdoTransferState::Idle && !sdo->watching_) {
      sdo->watching_ = true;
      sdo->timer_->expires_at(sdo->last_request_ + canopen::kSdoTimeout);
    }
    if (answers.empty()) continue;
    // A failed send (the broker is gone) loses the answer only.
    const bool sent = co_await sdo->tx_.send(std::move(answers));
    (void)sent;
  }
}

asio::awaitable<void> Sdo::watch_timeout(std::shared_ptr<Sdo> self) {
  (void)self;  // held for the life of the watch
  for (;;) {
    boost::system::error_code error;
    co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (stopped_) co_return;
    if (!watching_) continue;
    const auto now = Clock::now();
    if (server_.state() == canopen::SdoTransferState::Idle) {
      watching_ = false;
      timer_->expires_at(Clock::time_point::max());
      continue;
    }
    const auto deadline = last_request_ + canopen::kSdoTimeout;
    if (busy_ || now < deadline) {
      // A request in service, or one since the deadline was set: wait on.
      timer_->expires_at(busy_ ? now + canopen::kSdoTimeout : deadline);
      continue;
    }
    watching_ = false;
    timer_->expires_at(Clock::time_point::max());
    server_.on_timeout(answers_);
    TxBatch answers = take_answers();
    if (answers.empty()) continue;
    const bool sent = co_await tx_.send(std::move(answers));
    (void)sent;
  }
}

}  // namespace nodeherald
