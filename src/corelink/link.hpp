// The two tasks of a running link, each a thread of its own: the sender, which turns queued value
// changes of mapped objects into frames on the serial device, and the receiver, which reads the
// firmware's frames and writes their values into the dictionary.
//
// Neither ever waits for the server's global lock: the main thread may be joining them. The
// receiver writes under the object's mutex inside a fork-gate section, and a changed retained
// value is replicated by the main thread from the store's deferred queue.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "firmware.hpp"
#include "frame_buffer.hpp"
#include "odstore/channel.hpp"
#include "odweave/objdict.hpp"
#include "paused_writes.hpp"
#include "send_queue.hpp"

namespace corelink {

// The token of one link: both tasks end once it is cancelled. Its event descriptor turns readable
// at cancellation and stays so, which wakes whatever the tasks wait for.
class LinkToken {
 public:
  // A live token; nothing when the event descriptor cannot be made.
  static std::shared_ptr<LinkToken> make();
  // A token cancelled from the start (the idle controller's).
  static std::shared_ptr<LinkToken> cancelled_token();
  ~LinkToken();
  LinkToken(const LinkToken&) = delete;
  LinkToken& operator=(const LinkToken&) = delete;

  void cancel() noexcept;
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  int fd() const noexcept { return fd_; }

 private:
  explicit LinkToken(int fd, bool cancelled) : fd_(fd), cancelled_(cancelled) {}
  int fd_;
  std::atomic<bool> cancelled_;
};
using LinkTokenPtr = std::shared_ptr<LinkToken>;

// The sender's output, kept from one link to the next while the firmware runs: a frame the device
// took only part of before a stop is completed first by the next link's sender, and the values
// written while no link ran follow it. A sender holds the lock for its whole life, so a new one
// waits for its predecessor to end.
struct SenderOutput {
  std::mutex lock;
  FrameBuffer buffer;
  PausedWrites paused;  // its own lock: writers reach it while a sender holds `lock`
};
using SenderOutputPtr = std::shared_ptr<SenderOutput>;

// Queues Uint32(value) for subindex 1 of "Device/Device Control" through `control`, an observer
// of the sender's queue tagged kLinkControlTag (device_control_observer).
void queue_device_control(const odstore::MirrorObserver& control, std::uint32_t value);
odstore::MirrorObserver device_control_observer(const odstore::MirrorReceiver& queue);

// Until the token is cancelled: frames every queued record, up to 100 per batch, and writes them
// to the device through `output`; then writes the last device-control frame (0x00100000) within
// 1 s and ends. Frames the device did not take by then are dropped whole; a partly written one
// stays in `output`. The queue then stays open in `output` (PausedWrites), with the values the
// sender had not framed, so that what is written until the next link is not lost. With `resume`
// (the firmware kept running) those values go out first; without it they are dropped.
void run_message_sender(odstore::MirrorReceiver queue, Fd writer, LinkTokenPtr token,
                        odweave::ObjDictPtr map, SenderOutputPtr output, bool resume,
                        std::size_t queue_cap = SendQueue::kDefaultCap);

// Until the token is cancelled or the device is beyond repair: reads frames and writes their
// values; drains the input and resumes after a framing or read error. A device that keeps
// reporting its end, or whose drain fails, stops the whole link (the token is cancelled). Its
// device-control values go through `control` (device_control_observer).
void run_message_receiver(Fd reader, odstore::MirrorObserver control, LinkTokenPtr token,
                          odweave::ObjDictPtr map);

}  // namespace corelink
