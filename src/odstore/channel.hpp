// An unbounded multi-producer, single-consumer channel. Senders never block on the consumer:
// a send appends under a short internal lock and, when the queue was empty, calls the waker
// the receiver installed. When the receiver is gone, sends are dropped silently.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace odstore {

template <class T>
class UnboundedChannel {
  struct State {
    std::mutex mutex;
    std::vector<T> queue;
    std::function<void()> waker;  // called (outside the lock) when the queue becomes non-empty
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Never blocks on the receiver; drops the value when the receiver is gone.
    void send(T value) const {
      if (!state_) return;
      std::function<void()> wake;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) return;
        const bool was_empty = state_->queue.empty();
        state_->queue.push_back(std::move(value));
        if (was_empty && state_->waker) wake = state_->waker;
      }
      if (wake) wake();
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
    void set_waker(std::function<void()> waker) {
      std::lock_guard lock(state_->mutex);
      state_->waker = std::move(waker);
    }
    void close() {
      if (!state_) return;
      std::function<void()> old;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        state_->queue.clear();
        old = std::move(state_->waker);
        state_->waker = nullptr;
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
