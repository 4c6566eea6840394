// An unbounded multi-producer, single-consumer channel. A send never waits for the consumer: it
// appends under a short internal lock and, when the queue was empty, calls the waker the
// receiver installed (under that lock, so it never outlives the receiver; it must be cheap and
// must not send into a channel). When the receiver is gone, sends are dropped silently.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace odstore {

// Called when a channel's queue becomes non-empty.
struct Waker {
  void (*wake)(void* arg) noexcept = nullptr;
  void* arg = nullptr;
};

template <class T>
class UnboundedChannel {
  struct State {
    std::mutex mutex;
    std::vector<T> queue;
    Waker waker;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Never waits for the receiver; drops the value when the receiver is gone.
    void send(T value) const {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return;
      state_->queue.push_back(std::move(value));
      if (state_->queue.size() == 1 && state_->waker.wake) state_->waker.wake(state_->waker.arg);
    }
    bool is_closed() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return state_->receiver_gone;
    }
    bool same_channel(const Sender& other) const noexcept { return state_ == other.state_; }

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    // Moves everything queued into `out` (appending); returns how many were taken.
    std::size_t drain(std::vector<T>& out) {
      std::lock_guard lock(state_->mutex);
      const std::size_t n = state_->queue.size();
      if (out.empty()) {
        out.swap(state_->queue);
      } else {
        for (auto& v : state_->queue) out.push_back(std::move(v));
        state_->queue.clear();
      }
      return n;
    }
    // True once every sending end is gone: nothing can arrive any more.
    bool senders_gone() const { return state_.use_count() == 1; }
    void set_waker(Waker waker) {
      std::lock_guard lock(state_->mutex);
      state_->waker = waker;
    }
    // Ends the channel: later sends are dropped, the waker is never called again.
    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        state_->queue.clear();
        state_->waker = {};
      }
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace odstore
