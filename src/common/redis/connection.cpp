// The pipelined connection. All of its state lives on one strand: callers on any thread hand
// their formatted commands to the strand, which appends them to the outgoing buffer and queues
// the caller's completion; replies come back in order and complete the oldest caller. Completions
// run on the caller's own executor, never on the strand.
#include "common/redis/connection.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/circular_buffer.hpp>
#include <boost/system/system_error.hpp>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/log/log.hpp"
#include "common/redis/formatted_command.hpp"
#include "common/redis/reply_reader.hpp"

namespace redis {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr logging::Target kLog{"redis::connection"};

using ReplyResult = odstore::Result<Reply, Error>;
using BatchResult = odstore::Result<std::vector<Reply>, Error>;
using OpenResult = odstore::Result<void, Error>;
using ReplyHandler = asio::any_completion_handler<void(ReplyResult)>;
using BatchHandler = asio::any_completion_handler<void(BatchResult)>;
using OpenHandler = asio::any_completion_handler<void(OpenResult)>;

// One socket type for both transports.
using Stream = asio::generic::stream_protocol;

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kInitialPending = 64;

// One connected socket with what belongs to it. A link that dropped is never used again; the
// operations still running on it finish on it and release it.
struct Link {
  explicit Link(const asio::strand<asio::any_io_executor>& strand) : socket(strand) {}

  Stream::socket socket;
  std::string writing;  // bytes handed to the socket, kept until the write completes
  ReplyReader reader;
  char incoming[kReadChunk];
};

// A caller waiting for its replies: one for a command, several for a pipeline. The handler is
// empty once the caller gave up (cancelled); the entry stays in line so that the replies, when
// they come, are matched to it and dropped.
struct Pending {
  Pending(std::uint64_t id, ReplyHandler handler)
      : id(id), remaining(1), single(std::move(handler)) {}
  Pending(std::uint64_t id, std::size_t count, BatchHandler handler)
      : id(id), remaining(count), batch(std::move(handler)) {
    replies.reserve(count);
  }
  Pending(Pending&&) noexcept = default;
  // Boost 1.81's any_completion_handler move-assigns by wrapping the source in a new handler,
  // recursively, without end: assignment goes through a swap instead.
  Pending& operator=(Pending&& other) noexcept {
    id = other.id;
    remaining = other.remaining;
    ReplyHandler taken_single(std::move(other.single));
    single.swap(taken_single);
    BatchHandler taken_batch(std::move(other.batch));
    batch.swap(taken_batch);
    replies = std::move(other.replies);
    return *this;
  }

  std::uint64_t id = 0;
  std::size_t remaining = 0;   // replies still to come
  ReplyHandler single;         // a command's caller
  BatchHandler batch;          // a pipeline's caller
  std::vector<Reply> replies;  // a pipeline's replies so far
};

// A caller whose replies are all in, waiting to be resumed.
struct Answer {
  ReplyHandler single;
  BatchHandler batch;
  Reply reply;
  std::vector<Reply> replies;
};

class Multiplexer : public std::enable_shared_from_this<Multiplexer> {
 public:
  Multiplexer(asio::any_io_executor executor, Address address, ConnectPolicy policy)
      : executor_(std::move(executor)),
        strand_(asio::make_strand(executor_)),
        address_(std::move(address)),
        name_(to_string(address_)),
        policy_(policy),
        retry_timer_(strand_),
        random_(std::random_device{}()),
        pending_(kInitialPending) {}

  std::uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // The entry points below may be called from any thread.

  void submit(FormattedCommand command, std::uint64_t id, ReplyHandler handler) {
    asio::dispatch(strand_, [self = shared_from_this(), command = std::move(command), id,
                             handler = std::move(handler)]() mutable {
      self->enqueue(command.bytes(), Pending(id, std::move(handler)));
    });
  }

  // `count` formatted commands, back to back in `bytes`.
  void submit(std::string bytes, std::size_t count, std::uint64_t id, BatchHandler handler) {
    asio::dispatch(strand_, [self = shared_from_this(), bytes = std::move(bytes), count, id,
                             handler = std::move(handler)]() mutable {
      self->enqueue(bytes, Pending(id, count, std::move(handler)));
    });
  }

  void open(OpenHandler handler) {
    asio::dispatch(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
      if (self->closed_) return self->fail(std::move(handler), closed_error());
      if (self->state_ == State::Open) return self->deliver(std::move(handler), OpenResult());
      self->open_waiters_.push_back(std::move(handler));
      if (self->state_ == State::Idle) self->start_connect();
    });
  }

  // The caller of command or pipeline `id` gave up waiting.
  void cancel(std::uint64_t id) {
    asio::post(strand_, [self = shared_from_this(), id] {
      for (Pending& p : self->pending_) {
        if (p.id != id) continue;
        const Error cancelled{"cancelled", ErrorKind::Cancelled};
        if (p.single) self->fail(std::move(p.single), cancelled);
        if (p.batch) self->fail(std::move(p.batch), cancelled);
        p.replies.clear();
        return;
      }
    });
  }

  // The connection's owner is gone: the link closes and whatever waits fails.
  void close() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->closed_ = true;
      self->retry_timer_.cancel();
      self->drop_link(closed_error(), false);
    });
  }

 private:
  enum class State { Idle, Connecting, Open };

  static Error closed_error() { return Error{"connection closed", ErrorKind::ClientClosed}; }

  // Everything below runs on the strand.

  void enqueue(std::string_view bytes, Pending entry) {
    if (closed_) {
      if (entry.single) fail(std::move(entry.single), closed_error());
      if (entry.batch) fail(std::move(entry.batch), closed_error());
      return;
    }
    out_.append(bytes);
    if (pending_.full()) pending_.set_capacity(pending_.capacity() * 2);
    pending_.push_back(std::move(entry));
    switch (state_) {
      case State::Idle:
        start_connect();
        break;
      case State::Connecting:
        break;
      case State::Open:
        schedule_flush();
        break;
    }
  }

  // A round of attempts: the first now, the retries after their delays.
  void start_connect() {
    state_ = State::Connecting;
    attempt_ = 0;
    try_connect();
  }

  void try_connect() {
    auto link = std::make_shared<Link>(strand_);
    link_ = link;
    Stream::endpoint endpoint;
    try {
      if (address_.transport == Address::Transport::Unix)
        endpoint = asio::local::stream_protocol::endpoint(address_.path);
      else
        endpoint = asio::ip::tcp::endpoint(address_.host, address_.port);
    } catch (const boost::system::system_error& e) {
      // A path too long for a socket address: reported the way a failed connect is.
      asio::post(strand_,
                 [self = shared_from_this(), link, ec = e.code()] { self->connected(link, ec); });
      return;
    }
    link->socket.async_connect(
        endpoint, [self = shared_from_this(), link](error_code ec) { self->connected(link, ec); });
  }

  // Before retry k: a random fraction of base_delay × 2^k.
  asio::steady_timer::duration retry_delay(unsigned k) {
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    const double ms = fraction(random_) * static_cast<double>(policy_.base_delay.count()) *
                      std::ldexp(1.0, static_cast<int>(std::min(k, 40u)));
    return std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double, std::milli>(ms));
  }

  void connected(const std::shared_ptr<Link>& link, error_code ec) {
    if (link != link_) return;  // closed meanwhile
    // Commands are small and each waits for its reply: no coalescing delay on TCP.
    if (!ec && address_.transport == Address::Transport::Tcp)
      link->socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) return attempt_failed(ec);
    kLog.debug("connected to the server", logging::field("address", name_));
    state_ = State::Open;
    for (auto& waiter : open_waiters_) deliver(std::move(waiter), OpenResult());
    open_waiters_.clear();
    start_read(link);
    schedule_flush();
  }

  void attempt_failed(error_code ec) {
    error_code ignored;
    link_->socket.close(ignored);
    link_.reset();
    if (attempt_ < policy_.retries) {
      ++attempt_;
      const auto delay = retry_delay(attempt_);
      kLog.warn(
          "cannot connect to the server, trying again", logging::field("address", name_),
          logging::field("reason", ec.message()), logging::field("retry", attempt_),
          logging::field("delay_ms",
                         std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
      retry_timer_.expires_after(delay);
      retry_timer_.async_wait([self = shared_from_this()](error_code waited) {
        if (waited || self->closed_) return;
        self->try_connect();
      });
      return;
    }
    const Error error{"cannot connect to " + name_ + ": " + ec.message(), ErrorKind::IoError};
    kLog.warn("cannot connect to the server", logging::field("address", name_),
              logging::field("reason", ec.message()), logging::field("attempts", attempt_ + 1));
    state_ = State::Idle;
    out_.clear();
    fail_waiting(error);
  }

  // Writes go out in batches: the flush runs after the commands already queued on the strand
  // (and after the callers just completed, which often send their next command at once), and
  // while a write is under way new commands gather in the outgoing buffer.
  void schedule_flush() {
    if (flush_scheduled_ || writing_ || out_.empty()) return;
    flush_scheduled_ = true;
    asio::defer(strand_, [self = shared_from_this()] {
      self->flush_scheduled_ = false;
      self->flush();
    });
  }

  void flush() {
    if (state_ != State::Open || writing_ || out_.empty()) return;
    writing_ = true;
    // The two buffers trade places, so both keep their capacity.
    link_->writing.swap(out_);
    out_.clear();
    asio::async_write(link_->socket, asio::buffer(link_->writing),
                      [self = shared_from_this(), link = link_](error_code ec, std::size_t) {
                        self->written(link, ec);
                      });
  }

  void written(const std::shared_ptr<Link>& link, error_code ec) {
    if (link != link_) return;
    writing_ = false;
    if (ec) return drop_link(Error{ec.message(), ErrorKind::IoError}, true);
    flush();
  }

  // A read is always outstanding on an open link, so a server that goes away is noticed even
  // when nothing waits.
  void start_read(const std::shared_ptr<Link>& link) {
    link->socket.async_read_some(
        asio::buffer(link->incoming),
        [self = shared_from_this(), link](error_code ec, std::size_t size) {
          self->received(link, ec, size);
        });
  }

  static Error protocol_error(std::string_view what) {
    return Error{"protocol error: " + std::string(what), ErrorKind::ProtocolError};
  }

  void received(const std::shared_ptr<Link>& link, error_code ec, std::size_t size) {
    if (link != link_) return;
    if (ec) {
      return drop_link(
          Error{ec == asio::error::eof ? "connection closed by the server" : ec.message(),
                ErrorKind::IoError},
          true);
    }
    if (!link->reader.feed(link->incoming, size))
      return drop_link(protocol_error(link->reader.error()), true);
    for (;;) {
      Reply reply;
      switch (link->reader.next(reply)) {
        case ReplyReader::Status::Incomplete:
          hand_over();
          return start_read(link);
        case ReplyReader::Status::Failed:
          hand_over();
          return drop_link(protocol_error(link->reader.error()), true);
        case ReplyReader::Status::Ready:
          break;
      }
      if (pending_.empty()) {
        hand_over();
        return drop_link(protocol_error("a reply no command asked for"), true);
      }
      Pending& oldest = pending_.front();
      if (oldest.batch) oldest.replies.push_back(std::move(reply));
      if (--oldest.remaining > 0) continue;
      if (oldest.single)
        answered_.push_back(Answer{std::move(oldest.single), {}, std::move(reply), {}});
      if (oldest.batch)
        answered_.push_back(Answer{{}, std::move(oldest.batch), {}, std::move(oldest.replies)});
      pending_.pop_front();
    }
  }

  // The replies of one read go to their callers together, in one deferred operation that
  // resumes each caller on its own executor (inline when that is the pool itself). One queued
  // operation per read rather than one per reply spares the pool waking a thread for each.
  void hand_over() {
    if (answered_.empty()) return;
    asio::defer(executor_, [answers = std::move(answered_)]() mutable {
      for (Answer& a : answers) {
        if (a.single)
          asio::dispatch(asio::append(std::move(a.single), ReplyResult(std::move(a.reply))));
        else
          asio::dispatch(asio::append(std::move(a.batch), BatchResult(std::move(a.replies))));
      }
    });
    answered_.clear();
  }

  // The link is gone (or the connection closes): every command on it fails with `error`. The
  // next command connects again, or a new connection starts now when the policy says so.
  void drop_link(const Error& error, bool unexpected) {
    if (unexpected && !pending_.empty())
      kLog.warn("link to the server lost", logging::field("address", name_),
                logging::field("reason", error.message),
                logging::field("commands_failed", pending_.size()));
    else if (unexpected)
      kLog.info("link to the server closed", logging::field("address", name_),
                logging::field("reason", error.message));
    if (link_) {
      error_code ignored;
      link_->socket.close(ignored);
      link_.reset();
    }
    state_ = State::Idle;
    writing_ = false;
    out_.clear();
    fail_waiting(error);
    if (unexpected && policy_.reconnect_in_background && !closed_) {
      kLog.info("connecting again", logging::field("address", name_));
      start_connect();
    }
  }

  // Fails every caller waiting for a reply or for the connection.
  void fail_waiting(const Error& error) {
    for (Pending& p : pending_) {
      if (p.single) fail(std::move(p.single), error);
      if (p.batch) fail(std::move(p.batch), error);
    }
    pending_.clear();
    for (auto& waiter : open_waiters_) fail(std::move(waiter), error);
    open_waiters_.clear();
  }

  void fail(ReplyHandler handler, const Error& error) {
    deliver(std::move(handler), ReplyResult(odstore::fail(error)));
  }
  void fail(BatchHandler handler, const Error& error) {
    deliver(std::move(handler), BatchResult(odstore::fail(error)));
  }
  void fail(OpenHandler handler, const Error& error) {
    deliver(std::move(handler), OpenResult(odstore::fail(error)));
  }

  // Hands a result to its caller on the caller's executor, never on the strand. Deferred, not
  // posted: it queues up behind the strand's current work on this same thread instead of waking
  // another thread of the pool. (The caller's coroutine clears its cancellation slot when it
  // resumes.)
  template <class Handler, class Value>
  void deliver(Handler handler, Value value) {
    asio::defer(executor_, asio::append(std::move(handler), std::move(value)));
  }

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  const Address address_;
  const std::string name_;  // the address in messages
  const ConnectPolicy policy_;
  std::atomic<std::uint64_t> next_id_{0};

  State state_ = State::Idle;
  bool closed_ = false;
  bool writing_ = false;
  bool flush_scheduled_ = false;
  unsigned attempt_ = 0;  // retries made in the current round of connecting
  asio::steady_timer retry_timer_;
  std::mt19937 random_;
  std::shared_ptr<Link> link_;
  std::string out_;  // formatted commands not yet handed to the socket
  boost::circular_buffer<Pending> pending_;
  std::vector<OpenHandler> open_waiters_;
  std::vector<Answer> answered_;
};

// Forwards a caller's cancellation to the multiplexer, which completes the caller at once and
// drops the replies when they arrive.
class CancelCommand {
 public:
  CancelCommand(std::weak_ptr<Multiplexer> multiplexer, std::uint64_t id)
      : multiplexer_(std::move(multiplexer)), id_(id) {}

  void operator()(asio::cancellation_type type) {
    // A command may already be on its way to the server: only cancellations that accept an
    // operation left half done apply.
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial)) ==
        asio::cancellation_type::none)
      return;
    if (auto multiplexer = multiplexer_.lock()) multiplexer->cancel(id_);
  }

 private:
  std::weak_ptr<Multiplexer> multiplexer_;
  std::uint64_t id_;
};

// The type-erased handler puts a cancellation state of its own on the caller's slot: ours goes
// on that state's slot.
template <class Handler>
void forward_cancellation(Handler& erased, const std::shared_ptr<Multiplexer>& multiplexer,
                          std::uint64_t id) {
  auto slot = erased.get_cancellation_slot();
  if (slot.is_connected()) slot.template emplace<CancelCommand>(multiplexer, id);
}

class PipelinedConnection final : public Connection {
 public:
  PipelinedConnection(asio::any_io_executor executor, Address address, ConnectPolicy policy)
      : multiplexer_(
            std::make_shared<Multiplexer>(std::move(executor), std::move(address), policy)) {}
  ~PipelinedConnection() override { multiplexer_->close(); }

  asio::awaitable<OpenResult> connect() override {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(OpenResult)>(
        [](auto handler, std::shared_ptr<Multiplexer> multiplexer) {
          multiplexer->open(OpenHandler(std::move(handler)));
        },
        asio::use_awaitable, multiplexer_);
  }

  asio::awaitable<ReplyResult> command(std::vector<std::string_view> args) override {
    auto formatted = FormattedCommand::make(args);
    if (!formatted) co_return odstore::fail(std::move(formatted).error());
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ReplyResult)>(
        [](auto handler, std::shared_ptr<Multiplexer> multiplexer, FormattedCommand command) {
          const std::uint64_t id = multiplexer->next_id();
          ReplyHandler erased(std::move(handler));
          forward_cancellation(erased, multiplexer, id);
          multiplexer->submit(std::move(command), id, std::move(erased));
        },
        asio::use_awaitable, multiplexer_, std::move(*formatted));
  }

  asio::awaitable<BatchResult> pipeline(
      std::vector<std::vector<std::string_view>> commands) override {
    if (commands.empty()) co_return std::vector<Reply>{};
    // Formatted here, on the caller's thread, into one block that joins the outgoing buffer
    // whole.
    std::string bytes;
    for (const auto& args : commands) {
      auto formatted = FormattedCommand::make(args);
      if (!formatted) co_return odstore::fail(std::move(formatted).error());
      bytes.append(formatted->bytes());
    }
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(BatchResult)>(
        [](auto handler, std::shared_ptr<Multiplexer> multiplexer, std::string bytes,
           std::size_t count) {
          const std::uint64_t id = multiplexer->next_id();
          BatchHandler erased(std::move(handler));
          forward_cancellation(erased, multiplexer, id);
          multiplexer->submit(std::move(bytes), count, id, std::move(erased));
        },
        asio::use_awaitable, multiplexer_, std::move(bytes), commands.size());
  }

 private:
  std::shared_ptr<Multiplexer> multiplexer_;
};

}  // namespace

std::shared_ptr<Connection> Connection::create(boost::asio::any_io_executor executor,
                                               Address address, ConnectPolicy policy) {
  return std::make_shared<PipelinedConnection>(std::move(executor), std::move(address), policy);
}

std::shared_ptr<Connection> Connection::create(boost::asio::any_io_executor executor,
                                               std::string path, ConnectPolicy policy) {
  return create(std::move(executor), Address::unix_socket(std::move(path)), policy);
}

}  // namespace redis
