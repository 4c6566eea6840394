// The pipelined connection. All of its state lives on one strand: callers on any thread hand
// their formatted command to the strand, which appends it to the outgoing buffer and queues the
// caller's completion; replies come back in order and complete the oldest caller. Completions
// run on the caller's own executor, never on the strand.
#include "common/redis/connection.hpp"

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/circular_buffer.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/log/log.hpp"
#include "common/redis/formatted_command.hpp"
#include "common/redis/reply_reader.hpp"

namespace redis {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using boost::system::error_code;

namespace {

constexpr logging::Target kLog{"redis::connection"};

using ReplyResult = odstore::Result<Reply, Error>;
using OpenResult = odstore::Result<void, Error>;
using ReplyHandler = asio::any_completion_handler<void(ReplyResult)>;
using OpenHandler = asio::any_completion_handler<void(OpenResult)>;

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kInitialPending = 64;

// One connected socket with what belongs to it. A link that dropped is never used again; the
// operations still running on it finish on it and release it.
struct Link {
  explicit Link(const asio::strand<asio::any_io_executor>& strand) : socket(strand) {}

  stream_protocol::socket socket;
  std::string writing;  // bytes handed to the socket, kept until the write completes
  ReplyReader reader;
  char incoming[kReadChunk];
};

// A caller waiting for its reply. The handler is empty once the caller gave up (cancelled); the
// entry stays in line so that the reply, when it comes, is matched to it and dropped.
struct Pending {
  Pending(std::uint64_t id, ReplyHandler handler) : id(id), handler(std::move(handler)) {}
  Pending(Pending&&) noexcept = default;
  // Boost 1.81's any_completion_handler move-assigns by wrapping the source in a new handler,
  // recursively, without end: assignment goes through a swap instead.
  Pending& operator=(Pending&& other) noexcept {
    id = other.id;
    ReplyHandler taken(std::move(other.handler));
    handler.swap(taken);
    return *this;
  }

  std::uint64_t id = 0;
  ReplyHandler handler;
};

class Pipeline : public std::enable_shared_from_this<Pipeline> {
 public:
  Pipeline(asio::any_io_executor executor, std::string path)
      : executor_(std::move(executor)),
        strand_(asio::make_strand(executor_)),
        path_(std::move(path)),
        pending_(kInitialPending) {}

  std::uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // The entry points below may be called from any thread.

  void submit(FormattedCommand command, std::uint64_t id, ReplyHandler handler) {
    asio::dispatch(strand_, [self = shared_from_this(), command = std::move(command), id,
                             handler = std::move(handler)]() mutable {
      self->enqueue(command.bytes(), id, std::move(handler));
    });
  }

  void open(OpenHandler handler) {
    asio::dispatch(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
      if (self->closed_) return self->complete(std::move(handler), closed_error());
      if (self->state_ == State::Open) return self->complete(std::move(handler), OpenResult());
      self->open_waiters_.push_back(std::move(handler));
      if (self->state_ == State::Idle) self->start_connect();
    });
  }

  // The caller of command `id` gave up waiting.
  void cancel(std::uint64_t id) {
    asio::post(strand_, [self = shared_from_this(), id] {
      for (Pending& p : self->pending_) {
        if (p.id != id) continue;
        if (p.handler) self->complete(std::move(p.handler), odstore::fail(Error{"cancelled"}));
        return;
      }
    });
  }

  // The connection's owner is gone: the link closes and whatever waits fails.
  void close() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->closed_ = true;
      if (self->link_) self->drop_link(closed_error().error.message, false);
    });
  }

 private:
  enum class State { Idle, Connecting, Open };

  static odstore::Failure<Error> closed_error() {
    return odstore::fail(Error{"connection closed"});
  }

  // Everything below runs on the strand.

  void enqueue(std::string_view bytes, std::uint64_t id, ReplyHandler handler) {
    if (closed_) return complete(std::move(handler), closed_error());
    out_.append(bytes);
    if (pending_.full()) pending_.set_capacity(pending_.capacity() * 2);
    pending_.push_back(Pending{id, std::move(handler)});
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

  void start_connect() {
    state_ = State::Connecting;
    auto link = std::make_shared<Link>(strand_);
    link_ = link;
    stream_protocol::endpoint endpoint;
    try {
      endpoint = stream_protocol::endpoint(path_);
    } catch (const boost::system::system_error& e) {
      // A path too long for a socket address: reported the way a failed connect is.
      asio::post(strand_,
                 [self = shared_from_this(), link, ec = e.code()] { self->connected(link, ec); });
      return;
    }
    link->socket.async_connect(
        endpoint, [self = shared_from_this(), link](error_code ec) { self->connected(link, ec); });
  }

  void connected(const std::shared_ptr<Link>& link, error_code ec) {
    if (link != link_) return;  // closed meanwhile
    if (ec) {
      const std::string message = "cannot connect to " + path_ + ": " + ec.message();
      kLog.warn("cannot connect to the server", logging::field("socket", path_),
                logging::field("reason", ec.message()));
      link_.reset();
      state_ = State::Idle;
      out_.clear();
      fail_pending(message);
      for (auto& waiter : open_waiters_) complete(std::move(waiter), odstore::fail(Error{message}));
      open_waiters_.clear();
      return;
    }
    kLog.debug("connected to the server", logging::field("socket", path_));
    state_ = State::Open;
    for (auto& waiter : open_waiters_) complete(std::move(waiter), OpenResult());
    open_waiters_.clear();
    start_read(link);
    schedule_flush();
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
    if (ec) return drop_link(ec.message(), true);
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

  void received(const std::shared_ptr<Link>& link, error_code ec, std::size_t size) {
    if (link != link_) return;
    if (ec) {
      return drop_link(ec == asio::error::eof ? "connection closed by the server" : ec.message(),
                       true);
    }
    if (!link->reader.feed(link->incoming, size))
      return drop_link("protocol error: " + std::string(link->reader.error()), true);
    for (;;) {
      Reply reply;
      switch (link->reader.next(reply)) {
        case ReplyReader::Status::Incomplete:
          hand_over();
          return start_read(link);
        case ReplyReader::Status::Failed:
          hand_over();
          return drop_link("protocol error: " + std::string(link->reader.error()), true);
        case ReplyReader::Status::Ready:
          break;
      }
      if (pending_.empty()) {
        hand_over();
        return drop_link("protocol error: a reply no command asked for", true);
      }
      ReplyHandler handler = std::move(pending_.front().handler);
      pending_.pop_front();
      if (handler) answered_.emplace_back(std::move(handler), std::move(reply));
    }
  }

  // The replies of one read go to their callers together, in one deferred operation that
  // resumes each caller on its own executor (inline when that is the pool itself). One queued
  // operation per read rather than one per reply spares the pool waking a thread for each.
  void hand_over() {
    if (answered_.empty()) return;
    asio::defer(executor_, [batch = std::move(answered_)]() mutable {
      for (auto& [handler, reply] : batch)
        asio::dispatch(asio::append(std::move(handler), ReplyResult(std::move(reply))));
    });
    answered_.clear();
  }

  // The link is gone: every command on it fails with `reason`; the next command connects again.
  void drop_link(const std::string& reason, bool unexpected) {
    if (unexpected && !pending_.empty())
      kLog.warn("link to the server lost", logging::field("socket", path_),
                logging::field("reason", reason),
                logging::field("commands_failed", pending_.size()));
    else if (unexpected)
      kLog.info("link to the server closed", logging::field("socket", path_),
                logging::field("reason", reason));
    error_code ignored;
    link_->socket.close(ignored);
    link_.reset();
    state_ = State::Idle;
    writing_ = false;
    out_.clear();
    fail_pending(reason);
    for (auto& waiter : open_waiters_) complete(std::move(waiter), odstore::fail(Error{reason}));
    open_waiters_.clear();
  }

  void fail_pending(const std::string& reason) {
    for (Pending& p : pending_)
      if (p.handler) complete(std::move(p.handler), odstore::fail(Error{reason}));
    pending_.clear();
  }

  void complete(ReplyHandler handler, ReplyResult result) {
    deliver(std::move(handler), std::move(result));
  }
  void complete(OpenHandler handler, OpenResult result) {
    deliver(std::move(handler), std::move(result));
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
  const std::string path_;
  std::atomic<std::uint64_t> next_id_{0};

  State state_ = State::Idle;
  bool closed_ = false;
  bool writing_ = false;
  bool flush_scheduled_ = false;
  std::shared_ptr<Link> link_;
  std::string out_;  // formatted commands not yet handed to the socket
  boost::circular_buffer<Pending> pending_;
  std::vector<OpenHandler> open_waiters_;
  std::vector<std::pair<ReplyHandler, Reply>> answered_;
};

// Forwards a caller's cancellation to the pipeline, which completes the caller at once and
// drops the reply when it arrives.
class CancelCommand {
 public:
  CancelCommand(std::weak_ptr<Pipeline> pipeline, std::uint64_t id)
      : pipeline_(std::move(pipeline)), id_(id) {}

  void operator()(asio::cancellation_type type) {
    // A command may already be on its way to the server: only cancellations that accept an
    // operation left half done apply.
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial)) ==
        asio::cancellation_type::none)
      return;
    if (auto pipeline = pipeline_.lock()) pipeline->cancel(id_);
  }

 private:
  std::weak_ptr<Pipeline> pipeline_;
  std::uint64_t id_;
};

class PipelinedConnection final : public Connection {
 public:
  PipelinedConnection(asio::any_io_executor executor, std::string path)
      : pipeline_(std::make_shared<Pipeline>(std::move(executor), std::move(path))) {}
  ~PipelinedConnection() override { pipeline_->close(); }

  asio::awaitable<OpenResult> connect() override {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(OpenResult)>(
        [](auto handler, std::shared_ptr<Pipeline> pipeline) {
          pipeline->open(OpenHandler(std::move(handler)));
        },
        asio::use_awaitable, pipeline_);
  }

  asio::awaitable<ReplyResult> command(std::vector<std::string_view> args) override {
    auto formatted = FormattedCommand::make(args);
    if (!formatted) co_return odstore::fail(std::move(formatted).error());
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ReplyResult)>(
        [](auto handler, std::shared_ptr<Pipeline> pipeline, FormattedCommand command) {
          const std::uint64_t id = pipeline->next_id();
          // The type-erased handler puts a cancellation state of its own on the caller's slot:
          // ours goes on that state's slot.
          ReplyHandler erased(std::move(handler));
          auto slot = erased.get_cancellation_slot();
          if (slot.is_connected()) slot.template emplace<CancelCommand>(pipeline, id);
          pipeline->submit(std::move(command), id, std::move(erased));
        },
        asio::use_awaitable, pipeline_, std::move(*formatted));
  }

 private:
  std::shared_ptr<Pipeline> pipeline_;
};

}  // namespace

std::shared_ptr<Connection> Connection::create(boost::asio::any_io_executor executor,
                                               std::string path) {
  return std::make_shared<PipelinedConnection>(std::move(executor), std::move(path));
}

}  // namespace redis
