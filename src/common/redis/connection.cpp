// The pipelined connection. A caller, on its own thread, formats its command straight into the
// outgoing buffer and puts its completion in the line of callers waiting for replies, both under
// one small mutex: nothing is handed to another thread for that. Only the link's own work runs
// as handlers: the read loop, which matches each reply to the oldest caller, and a flush, which
// hands the outgoing buffer to the socket (one writer at a time, under the mutex).
//
// The read loop resumes the callers whose replies came in one read, in order, and only then
// writes what they sent meanwhile, in one write (two, when the server would sit idle meanwhile).
// A caller running on the connection's executor is resumed right there, in the read loop's
// handler, on the same thread: a crowd of callers keeps going in large writes without a thread
// switch. Other callers are resumed on their own executors. Failures (and a cancelled caller)
// are always completed through the caller's executor, never inside the call that found them.
#include "common/redis/connection.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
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

using ReplyResult = common::Result<Reply, Error>;
using BatchResult = common::Result<std::vector<Reply>, Error>;
using OpenResult = common::Result<void, Error>;
using Commands = std::vector<std::vector<std::string_view>>;

// command(), pipeline() and connect() are awaited with use_awaitable: their callers' completion
// handlers are of these types, kept as they are (no type erasure, no allocation).
template <class Result>
using AwaitingHandler =
    typename asio::async_result<asio::use_awaitable_t<>, void(Result)>::handler_type;
using ReplyHandler = AwaitingHandler<ReplyResult>;
using BatchHandler = AwaitingHandler<BatchResult>;
using OpenHandler = AwaitingHandler<OpenResult>;

// One socket type for both transports.
using Stream = asio::generic::stream_protocol;

constexpr std::size_t kReadChunk = 16 * 1024;
// The fewest callers answered by one read that are resumed in two halves when the server is idle.
constexpr std::size_t kSplitFrom = 16;

// Completes a caller later, through its own executor: never inside the call that completes it.
// Deferred, not posted: on a thread of that executor it queues up behind the current handler
// instead of waking another thread.
template <class Handler, class Value>
void complete_later(Handler handler, Value value) {
  asio::defer(asio::append(std::move(handler), std::move(value)));
}

// The reply of a command sent without waiting, handed to its callback through the sender's
// executor.
struct SentHandler {
  using executor_type = asio::any_io_executor;
  executor_type get_executor() const noexcept { return executor; }
  void operator()(ReplyResult result) { on_reply(std::move(result)); }

  asio::any_io_executor executor;
  Connection::ReplyCallback on_reply;
};

// A caller waiting for its replies: one for a command, several for a pipeline. Its handler is
// empty once the caller gave up (cancelled); the entry stays in line so that the replies, when
// they come, are matched to it and dropped.
struct Pending {
  Pending(std::uint64_t id, ReplyHandler handler) : id(id), remaining(1) {
    single.emplace(std::move(handler));
  }
  Pending(std::uint64_t id, SentHandler handler) : id(id), remaining(1) {
    sent.emplace(std::move(handler));
  }
  Pending(std::uint64_t id, std::size_t count, BatchHandler handler) : id(id), remaining(count) {
    batch.emplace(std::move(handler));
    replies.reserve(count);
  }

  std::uint64_t id = 0;
  std::size_t remaining = 0;           // replies still to come
  std::optional<ReplyHandler> single;  // a command's caller
  std::optional<SentHandler> sent;     // a command's callback, when sent without waiting
  std::optional<BatchHandler> batch;   // a pipeline's caller
  std::vector<Reply> replies;          // a pipeline's replies so far
};

// The callers waiting for replies, oldest first: a ring that grows and never shrinks, so that
// once it is large enough, a caller joins and leaves it without an allocation.
class PendingLine {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  Pending& operator[](std::size_t i) { return *slots_[(head_ + i) & (slots_.size() - 1)]; }
  Pending& front() { return (*this)[0]; }

  template <class... Args>
  Pending& push(Args&&... args) {
    if (size_ == slots_.size()) grow();
    auto& slot = slots_[(head_ + size_) & (slots_.size() - 1)];
    slot.emplace(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }

  void pop() {
    slots_[head_].reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }

  void clear() {
    while (!empty()) pop();
  }

 private:
  void grow() {
    std::vector<std::optional<Pending>> grown(slots_.empty() ? 64 : 2 * slots_.size());
    for (std::size_t i = 0; i < size_; ++i) grown[i].emplace(std::move((*this)[i]));
    slots_ = std::move(grown);
    head_ = 0;
  }

  std::vector<std::optional<Pending>> slots_;  // a power of two of them
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// A caller whose replies are all in, to be resumed.
struct Answer {
  std::optional<ReplyHandler> single;
  std::optional<SentHandler> sent;
  std::optional<BatchHandler> batch;
  std::size_t reply = 0;       // a command's: its reply's place among the read's replies
  std::vector<Reply> replies;  // a pipeline's
};

// One connected socket with what belongs to it. A link that dropped is never used again; the
// operations still running on it finish on it and release it. The reader, the replies and the
// answers belong to the link's read loop alone (one read at a time), and need no lock.
struct Link {
  explicit Link(const asio::any_io_executor& executor) : socket(executor) {}

  Stream::socket socket;
  std::string writing;  // bytes handed to an asynchronous write, kept until it completes
  ReplyReader reader;
  std::vector<Reply> replies;  // the replies of the current read
  std::vector<Answer> answers;
};

class Multiplexer;

// The io_context whose thread runs `executor`, if it is one.
asio::io_context* loop_of(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  using Tracked = std::decay_t<decltype(asio::prefer(std::declval<Plain>(),
                                                     asio::execution::outstanding_work.tracked))>;
  if (const auto* plain = executor.target<Plain>()) return &plain->context();
  if (const auto* tracked = executor.target<Tracked>()) return &tracked->context();
  return nullptr;
}

// The read loop's and the writes' handlers continue the link's work: when they complete at once,
// they run after the current handler on the same thread instead of waking another.
struct ReadDone {
  std::shared_ptr<Multiplexer> self;
  std::shared_ptr<Link> link;
  void operator()(error_code ec, std::size_t size);
  friend bool asio_handler_is_continuation(ReadDone*) { return true; }
};

struct WriteDone {
  std::shared_ptr<Multiplexer> self;
  std::shared_ptr<Link> link;
  void operator()(error_code ec, std::size_t size);
  friend bool asio_handler_is_continuation(WriteDone*) { return true; }
};

// Forwards a caller's cancellation to the multiplexer, which completes the caller at once and
// drops the replies when they arrive.
class CancelCommand {
 public:
  CancelCommand(std::weak_ptr<Multiplexer> multiplexer, std::uint64_t id)
      : multiplexer_(std::move(multiplexer)), id_(id) {}

  void operator()(asio::cancellation_type type);

 private:
  std::weak_ptr<Multiplexer> multiplexer_;
  std::uint64_t id_;
};

class Multiplexer : public std::enable_shared_from_this<Multiplexer> {
 public:
  Multiplexer(asio::any_io_executor executor, Address address, ConnectPolicy policy)
      : executor_(std::move(executor)),
        address_(std::move(address)),
        name_(to_string(address_)),
        policy_(policy),
        retry_timer_(executor_),
        random_(std::random_device{}()) {}

  // The entry points below may be called from any thread; they complete nobody inline.

  // A command (not empty).
  void submit(std::span<const std::string_view> args, ReplyHandler handler) {
    std::lock_guard lock(mutex_);
    if (closed_)
      return complete_later(std::move(handler), ReplyResult(common::fail(closed_error())));
    const std::uint64_t id = ++last_id_;
    append_command(out_, args);
    Pending& entry = pending_.push(id, std::move(handler));
    forward_cancellation(*entry.single, id);
    queued();
  }

  // A command whose caller does not wait for the reply.
  void submit(std::span<const std::string_view> args, SentHandler handler) {
    std::lock_guard lock(mutex_);
    if (closed_)
      return complete_later(std::move(handler), ReplyResult(common::fail(closed_error())));
    const std::uint64_t id = ++last_id_;
    append_command(out_, args);
    pending_.push(id, std::move(handler));
    queued();
  }

  // A pipeline (of commands none of which is empty), contiguous in the outgoing buffer.
  void submit(const Commands& commands, BatchHandler handler) {
    std::lock_guard lock(mutex_);
    if (closed_)
      return complete_later(std::move(handler), BatchResult(common::fail(closed_error())));
    const std::uint64_t id = ++last_id_;
    for (const auto& args : commands) append_command(out_, args);
    Pending& entry = pending_.push(id, commands.size(), std::move(handler));
    forward_cancellation(*entry.batch, id);
    queued();
  }

  void open(OpenHandler handler) {
    std::lock_guard lock(mutex_);
    if (closed_)
      return complete_later(std::move(handler), OpenResult(common::fail(closed_error())));
    if (state_ == State::Open) return complete_later(std::move(handler), OpenResult());
    open_waiters_.push_back(std::move(handler));
    if (state_ == State::Idle) start_connect();
  }

  // The caller of command or pipeline `id` gave up waiting.
  void cancel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      Pending& p = pending_[i];
      if (p.id != id) continue;
      const Error cancelled{"cancelled", ErrorKind::Cancelled};
      fail(p, cancelled);
      p.replies = {};
      return;
    }
  }

  // The connection's owner is gone: the link closes and whatever waits fails.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    retry_timer_.cancel();
    drop_link(closed_error(), false);
  }

  // The link's handlers.

  void received(const std::shared_ptr<Link>& link, error_code ec, std::size_t size) {
    // Parsed before the lock is taken: the reader is the read loop's alone.
    std::optional<Error> broken;
    std::vector<Reply>& replies = link->replies;
    replies.clear();
    if (ec) {
      broken = Error{ec == asio::error::eof ? "connection closed by the server" : ec.message(),
                     ErrorKind::IoError};
    } else {
      link->reader.commit(size);
      for (;;) {
        const auto status = link->reader.next(replies.emplace_back());
        if (status == ReplyReader::Status::Ready) continue;
        replies.pop_back();
        if (status == ReplyReader::Status::Failed) broken = protocol_error(link->reader.error());
        break;
      }
    }

    std::unique_lock lock(mutex_);
    if (link != link_) return;  // dropped meanwhile: its callers have failed already
    for (std::size_t i = 0; i < replies.size(); ++i) {
      if (pending_.empty()) {
        broken = protocol_error("a reply no command asked for");
        break;
      }
      Pending& oldest = pending_.front();
      if (oldest.batch) oldest.replies.push_back(std::move(replies[i]));
      if (--oldest.remaining > 0) continue;
      if (oldest.single) link->answers.push_back(Answer{std::move(oldest.single), {}, {}, i, {}});
      if (oldest.sent) link->answers.push_back(Answer{{}, std::move(oldest.sent), {}, i, {}});
      if (oldest.batch)
        link->answers.push_back(
            Answer{{}, {}, std::move(oldest.batch), 0, std::move(oldest.replies)});
      pending_.pop();
    }
    if (broken) drop_link(*broken, true);

    // The callers answered now are resumed without the lock: they send their next commands,
    // which wait in the outgoing buffer until every one of them has had its turn. When the
    // server has nothing else to do meanwhile, a large crowd is written in two halves, so that
    // the server answers the first while the second is resumed; from then on, one half is
    // resumed while the server works on the other.
    const std::size_t split =
        pending_.empty() && link->answers.size() >= kSplitFrom ? link->answers.size() / 2 : 0;
    ++delivering_;
    lock.unlock();
    const std::exception_ptr thrown = deliver(link, split);
    lock.lock();
    --delivering_;
    flush();
    if (link == link_) start_read(link);
    lock.unlock();
    if (thrown) std::rethrow_exception(thrown);
  }

  void written(const std::shared_ptr<Link>& link, error_code ec) {
    std::lock_guard lock(mutex_);
    if (link != link_) return;
    writing_ = false;
    if (ec) return drop_link(Error{ec.message(), ErrorKind::IoError}, true);
    flush();
  }

 private:
  enum class State { Idle, Connecting, Open };

  static Error closed_error() { return Error{"connection closed", ErrorKind::ClientClosed}; }

  static Error protocol_error(std::string_view what) {
    return Error{"protocol error: " + std::string(what), ErrorKind::ProtocolError};
  }

  // Everything below runs with the mutex held, but for deliver().

  template <class Handler>
  void forward_cancellation(Handler& handler, std::uint64_t id) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelCommand>(weak_from_this(), id);
  }

  // A caller joined the line.
  void queued() {
    switch (state_) {
      case State::Idle:
        start_connect();
        break;
      case State::Connecting:
        break;
      case State::Open:
        request_flush();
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
    auto link = std::make_shared<Link>(executor_);
    link_ = link;
    Stream::endpoint endpoint;
    try {
      if (address_.transport == Address::Transport::Unix)
        endpoint = asio::local::stream_protocol::endpoint(address_.path);
      else
        endpoint = asio::ip::tcp::endpoint(address_.host, address_.port);
    } catch (const boost::system::system_error& e) {
      // A path too long for a socket address: reported the way a failed connect is.
      asio::post(executor_,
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
    std::lock_guard lock(mutex_);
    if (link != link_) return;  // closed meanwhile
    // Commands are small and each waits for its reply: no coalescing delay on TCP.
    if (!ec && address_.transport == Address::Transport::Tcp)
      link->socket.set_option(asio::ip::tcp::no_delay(true), ec);
    // Writes are tried at once, and wait for the socket only when it is full.
    if (!ec) link->socket.non_blocking(true, ec);
    if (ec) return attempt_failed(ec);
    kLog.debug("connected to the server", logging::field("address", name_));
    state_ = State::Open;
    for (auto& waiter : open_waiters_) complete_later(std::move(waiter), OpenResult());
    open_waiters_.clear();
    start_read(link);
    flush();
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
        std::lock_guard lock(self->mutex_);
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

  // Commands sent from a handler go out together once it is over: the flush runs after the
  // current handler, and after the handlers the loop had ready with it. So the commands of
  // requests that came in together, from several connections served on one loop, go to the
  // server in one write, and the server reads them with one wake-up. The flush runs on the
  // link's own loop: a caller's loop may stop before the flush it asked for runs, which would
  // leave every later caller unflushed. While the read loop resumes callers, or a write is under
  // way, nothing needs to be asked: they write what gathered when they are done.
  void request_flush() {
    if (flush_requested_ || delivering_ > 0 || writing_ || out_.empty()) return;
    flush_requested_ = true;
    const auto flush_later = [self = shared_from_this()] {
      std::lock_guard lock(self->mutex_);
      self->flush_requested_ = false;
      if (self->delivering_ == 0) self->flush();
    };
    asio::defer(executor_, flush_later);
  }

  // Hands the outgoing buffer to the socket: written at once as far as the socket takes it, the
  // rest (when the socket is full) by an asynchronous write, during which new commands gather.
  void flush() {
    if (state_ != State::Open || writing_ || out_.empty()) return;
    error_code ec;
    std::size_t done = link_->socket.write_some(asio::buffer(out_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      done = 0;
    }
    if (ec) return drop_link(Error{ec.message(), ErrorKind::IoError}, true);
    if (done == out_.size()) {
      out_.clear();
      return;
    }
    // The two buffers trade places, so both keep their capacity.
    writing_ = true;
    link_->writing.swap(out_);
    link_->writing.erase(0, done);
    out_.clear();
    asio::async_write(link_->socket, asio::buffer(link_->writing),
                      WriteDone{shared_from_this(), link_});
  }

  // A read is always outstanding on an open link, so a server that goes away is noticed even
  // when nothing waits.
  void start_read(const std::shared_ptr<Link>& link) {
    const std::span<char> room = link->reader.prepare(kReadChunk);
    link->socket.async_read_some(asio::buffer(room.data(), room.size()),
                                 ReadDone{shared_from_this(), link});
  }

  // Resumes the callers of one read, in order, without the lock (taken only to write what the
  // callers before `split` sent). A caller on this thread's executor runs right here, until it
  // waits again. Should resuming one throw, the others are resumed all the same and the first
  // exception is handed back.
  std::exception_ptr deliver(const std::shared_ptr<Link>& link, std::size_t split) {
    std::exception_ptr thrown;
    for (std::size_t i = 0; i < link->answers.size(); ++i) {
      if (i == split && i > 0) {
        std::lock_guard lock(mutex_);
        flush();
      }
      Answer& a = link->answers[i];
      try {
        if (a.single)
          asio::dispatch(
              asio::append(std::move(*a.single), ReplyResult(std::move(link->replies[a.reply]))));
        else if (a.sent)
          asio::dispatch(
              asio::append(std::move(*a.sent), ReplyResult(std::move(link->replies[a.reply]))));
        else
          asio::dispatch(asio::append(std::move(*a.batch), BatchResult(std::move(a.replies))));
      } catch (...) {
        if (!thrown) thrown = std::current_exception();
      }
    }
    link->answers.clear();
    return thrown;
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
    for (std::size_t i = 0; i < pending_.size(); ++i) fail(pending_[i], error);
    pending_.clear();
    for (auto& waiter : open_waiters_)
      complete_later(std::move(waiter), OpenResult(common::fail(error)));
    open_waiters_.clear();
  }

  static void fail(Pending& p, const Error& error) {
    if (p.single) complete_later(std::move(*p.single), ReplyResult(common::fail(error)));
    if (p.sent) complete_later(std::move(*p.sent), ReplyResult(common::fail(error)));
    if (p.batch) complete_later(std::move(*p.batch), BatchResult(common::fail(error)));
    p.single.reset();
    p.sent.reset();
    p.batch.reset();
  }

  const asio::any_io_executor executor_;
  const Address address_;
  const std::string name_;  // the address in messages
  const ConnectPolicy policy_;

  std::mutex mutex_;  // guards everything below
  std::uint64_t last_id_ = 0;
  State state_ = State::Idle;
  bool closed_ = false;
  bool writing_ = false;          // an asynchronous write is under way
  bool flush_requested_ = false;  // a flush is queued
  int delivering_ = 0;            // read loops resuming their callers
  unsigned attempt_ = 0;          // retries made in the current round of connecting
  asio::steady_timer retry_timer_;
  std::mt19937 random_;
  std::shared_ptr<Link> link_;
  std::string out_;  // formatted commands not yet handed to the socket
  PendingLine pending_;
  std::vector<OpenHandler> open_waiters_;
};

void ReadDone::operator()(error_code ec, std::size_t size) {
  self->received(link, ec, size);
}

void WriteDone::operator()(error_code ec, std::size_t) {
  self->written(link, ec);
}

void CancelCommand::operator()(asio::cancellation_type type) {
  // A command may already be on its way to the server: only cancellations that accept an
  // operation left half done apply.
  if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial)) ==
      asio::cancellation_type::none)
    return;
  if (auto multiplexer = multiplexer_.lock()) multiplexer->cancel(id_);
}

class PipelinedConnection final : public Connection {
 public:
  PipelinedConnection(asio::any_io_executor executor, Address address, ConnectPolicy policy)
      : address_(std::move(address)),
        policy_(policy),
        main_loop_(loop_of(executor)),
        multiplexer_(std::make_shared<Multiplexer>(std::move(executor), address_, policy_)) {}
  ~PipelinedConnection() override {
    multiplexer_->close();
    std::lock_guard lock(links_mutex_);
    for (std::size_t i = 0; i < link_count_.load(std::memory_order_relaxed); ++i)
      links_[i]->multiplexer->close();
  }

  asio::awaitable<OpenResult> connect() override {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(OpenResult)>(
        [](OpenHandler handler, std::shared_ptr<Multiplexer> multiplexer) {
          multiplexer->open(std::move(handler));
        },
        asio::use_awaitable, multiplexer_);
  }

  asio::awaitable<ReplyResult> command(std::span<const std::string_view> args) override {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(ReplyResult)>(
        [](ReplyHandler handler, PipelinedConnection* self,
           std::span<const std::string_view> args) {
          if (auto checked = check_command(args); !checked)
            return complete_later(std::move(handler),
                                  ReplyResult(common::fail(std::move(checked).error())));
          self->multiplexer_for(handler).submit(args, std::move(handler));
        },
        asio::use_awaitable, this, args);
  }

  void send(std::span<const std::string_view> args, asio::any_io_executor executor,
            ReplyCallback on_reply) override {
    SentHandler handler{std::move(executor), std::move(on_reply)};
    if (auto checked = check_command(args); !checked)
      return complete_later(std::move(handler),
                            ReplyResult(common::fail(std::move(checked).error())));
    multiplexer_for(handler).submit(args, std::move(handler));
  }

  asio::awaitable<BatchResult> pipeline(Commands commands) override {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(BatchResult)>(
        [](BatchHandler handler, PipelinedConnection* self, Commands commands) {
          // No commands: nothing to send. A command that cannot be sent fails the whole
          // pipeline before any of it is.
          if (commands.empty())
            return complete_later(std::move(handler), BatchResult(std::vector<Reply>{}));
          for (const auto& args : commands)
            if (auto checked = check_command(args); !checked)
              return complete_later(std::move(handler),
                                    BatchResult(common::fail(std::move(checked).error())));
          self->multiplexer_for(handler).submit(commands, std::move(handler));
        },
        asio::use_awaitable, this, std::move(commands));
  }

 private:
  // The link of another loop than the connection's own.
  struct LoopLink {
    asio::io_context* loop;
    std::shared_ptr<Multiplexer> multiplexer;
  };
  // Loops beyond this many share the connection's own link.
  static constexpr std::size_t kMaxLinks = 64;

  // The link a caller's commands go over: with a link per loop, the one of the loop the caller
  // runs on (made when that loop sends its first command); else, and for a caller on no loop,
  // the connection's own.
  template <class Handler>
  Multiplexer& multiplexer_for(const Handler& handler) {
    if (!policy_.link_per_loop) return *multiplexer_;
    const asio::any_io_executor executor = asio::get_associated_executor(handler);
    asio::io_context* loop = loop_of(executor);
    if (loop == nullptr || loop == main_loop_) return *multiplexer_;
    // Links are only ever added, each before the count that publishes it: the links below the
    // count are read without a lock.
    const std::size_t count = link_count_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i)
      if (links_[i]->loop == loop) return *links_[i]->multiplexer;
    std::lock_guard lock(links_mutex_);
    const std::size_t now = link_count_.load(std::memory_order_relaxed);
    for (std::size_t i = count; i < now; ++i)
      if (links_[i]->loop == loop) return *links_[i]->multiplexer;
    if (now == kMaxLinks) return *multiplexer_;
    links_[now] = std::make_unique<LoopLink>(
        LoopLink{loop, std::make_shared<Multiplexer>(executor, address_, policy_)});
    link_count_.store(now + 1, std::memory_order_release);
    return *links_[now]->multiplexer;
  }

  const Address address_;
  const ConnectPolicy policy_;
  asio::io_context* const main_loop_;
  std::shared_ptr<Multiplexer> multiplexer_;
  std::mutex links_mutex_;  // taken to add a link
  std::array<std::unique_ptr<LoopLink>, kMaxLinks> links_;
  std::atomic<std::size_t> link_count_{0};
};

}  // namespace

std::shared_ptr<Connection> Connection::create(boost::asio::any_io_executor executor,
                                               Address address, ConnectPolicy policy) {
  return std::make_shared<PipelinedConnection>(std::move(executor), std::move(address), policy);
}

std::shared_ptr<Connection> Connection::create(boost::asio::any_io_executor executor,
                                               std::string path, ConnectPolicy policy) {
  return std::make_shared<PipelinedConnection>(std::move(executor),
                                               Address::unix_socket(std::move(path)), policy);
}

}  // namespace redis
