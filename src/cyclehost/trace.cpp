// Trace: the IDE's list of debug variables (registered, possibly forced, in the program) and the
// thread that copies the program's debug data into the trace buffer while the IDE keeps polling.
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "common/thread_name.hpp"
#include "plc_object.hpp"

namespace cyclehost {

namespace {

constexpr logging::Target kLog{"cyclehost::plcobject"};
// A trace without a poll for longer than this many seconds ends.
constexpr std::int64_t kPollTimeout = 3;

// A sample comes every cycle of the program, and how the IDE polls and what it asks to trace is
// up to the IDE: the trace's lines show at most once a second each; its calls' refusals show for
// the first few, then at most once a second.
constinit logging::RateLimit large_sample_lines;
constinit logging::RateLimit overflow_lines;
constexpr unsigned kCallBurst = 8;
constinit logging::RateLimit register_lines{kCallBurst};
constinit logging::RateLimit suspend_lines{kCallBurst};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Wakes the threads waiting for `changed` when it goes out of scope.
struct WakeOnExit {
  std::condition_variable& changed;
  ~WakeOnExit() { changed.notify_all(); }
};

struct TraceEntryPoints {
  void (*resumeDebug)();
  int (*GetDebugData)(unsigned*, unsigned*, void**);
  void (*FreeDebugData)();
  int (*suspendDebug)(int);
};

// The trace thread's body: runs until the program has no more data, is stopped (a pause holds
// the trace), or the IDE stops polling. However it ends, it ends the program's debugging, which
// releases what the trace list forced, and drops what it collected.
void run_trace_thread(TraceEntryPoints program, std::shared_ptr<StatusRecord> status,
                      std::shared_ptr<TraceBuffer> buffer, std::shared_ptr<TraceStamp> stamp,
                      std::shared_ptr<TraceEnd> end) noexcept {
  try {
    common::name_this_thread("plc-trace");
    std::uint64_t lists_seen = 0;
    {
      std::lock_guard stamp_guard(stamp->mutex);
      lists_seen = stamp->lists;
    }
    program.resumeDebug();
    for (;;) {
      unsigned tick = 0;
      unsigned size = 0;
      void* data = nullptr;
      const int result = program.GetDebugData(&tick, &size, &data);
      const bool sampled = result == 0 && size > 0 && data;
      if (sampled) {
        if (size > kMaxTraceSampleSize) {
          if (const auto admitted = kLog.admit(logging::Level::Error, large_sample_lines))
            kLog.error("Dropped a trace sample too large for a reply", logging::field("size", size),
                       admitted);
        } else {
          const auto* bytes = static_cast<const std::uint8_t*>(data);
          TraceSample sample{tick, std::vector<std::uint8_t>(bytes, bytes + size)};
          bool overflowed = false;
          {
            std::lock_guard guard(buffer->mutex);
            overflowed = buffer->push(std::move(sample));
          }
          const auto admitted = overflowed ? kLog.admit(logging::Level::Error, overflow_lines)
                                           : logging::RateLimit::Admission{};
          if (admitted)
            kLog.error("The trace polls do not keep up; the oldest samples are dropped",
                       logging::field("buffered_bytes", kMaxBufferedTraceBytes), admitted);
        }
        program.FreeDebugData();
      }
      std::uint64_t wakes_seen = 0;
      {
        std::shared_lock status_guard(status->lock);
        std::lock_guard stamp_guard(stamp->mutex);
        // A list taken while GetDebugData was asked has registered its variables anew: the
        // program's answer was about the old ones.
        const bool relisted = stamp->lists != lists_seen;
        lists_seen = stamp->lists;
        const bool runs =
            status->status == PlcStatus::Started || status->status == PlcStatus::Paused;
        if (runs && result != 0 && relisted) continue;
        // The end is marked where it is decided, under the stamp's mutex: a list registers only
        // after the release, and a list or poll that renews the stamp after this point finds the
        // slot free and starts the next trace.
        if (!runs || result != 0 || now_seconds() - stamp->seconds > kPollTimeout) {
          program.suspendDebug(1);
          end->ended.store(true);
          break;
        }
        wakes_seen = stamp->wakes;
      }
      if (!sampled) {
        // The program answered at once without a sample instead of waiting for one: it is asked
        // again when the IDE polls or the status changes, or when the poll time-out ends the
        // trace, never in a loop of its own.
        std::unique_lock stamp_guard(stamp->mutex);
        const std::chrono::system_clock::time_point poll_deadline{
            std::chrono::seconds(stamp->seconds + kPollTimeout + 1)};
        stamp->changed.wait_until(stamp_guard, poll_deadline,
                                  [&] { return stamp->wakes != wakes_seen; });
      }
    }
    std::lock_guard guard(buffer->mutex);
    buffer->clear();
  } catch (...) {
    end->failed.store(true);
    kLog.error("The trace thread failed",
               logging::field("error", logging::current_exception_text()));
    // It ends the program's debugging too, under the stamp's mutex as above, unless the loop
    // ended it already: a list may have registered its variables since.
    try {
      std::lock_guard stamp_guard(stamp->mutex);
      if (!end->ended.load()) program.suspendDebug(1);
      end->ended.store(true);
    } catch (...) {
      kLog.error("The trace could not end the program's debugging",
                 logging::field("error", logging::current_exception_text()));
    }
  }
  end->ended.store(true);
}

}  // namespace

bool PlcObject::trace_slot_empty() {
  std::lock_guard guard(trace_mutex_);
  // A thread that has ended gives up its slot, so that the next list or poll starts a new trace;
  // it has returned from its body, so the join does not wait. How it ended is kept for the stop.
  if (trace_thread_ && trace_thread_->end->ended.load()) {
    if (trace_thread_->thread.joinable()) trace_thread_->thread.join();
    trace_failed_ = trace_failed_ || trace_thread_->end->failed.load();
    trace_thread_.reset();
  }
  return !trace_thread_.has_value();
}

void PlcObject::renew_trace_stamp() {
  {
    std::lock_guard guard(trace_stamp_->mutex);
    trace_stamp_->seconds = now_seconds();
    ++trace_stamp_->wakes;
  }
  trace_stamp_->changed.notify_all();
}

bool TraceBuffer::push(TraceSample sample) {
  bytes += sample.data.size();
  samples.push_back(std::move(sample));
  bool dropped = false;
  while (bytes > kMaxBufferedTraceBytes && samples.size() > 1) {
    bytes -= samples.front().data.size();
    samples.pop_front();
    dropped = true;
  }
  if (!dropped || overflow_reported) return false;
  overflow_reported = true;
  return true;
}

TraceSample TraceBuffer::pop() {
  TraceSample sample = std::move(samples.front());
  samples.pop_front();
  bytes -= sample.data.size();
  return sample;
}

void TraceBuffer::clear() {
  samples.clear();
  bytes = 0;
  overflow_reported = false;
}

bool PlcObject::start_trace_thread() {
  TraceEntryPoints program{};
  {
    std::lock_guard guard(library_mutex_);
    program = {symbols_.resumeDebug, symbols_.GetDebugData, symbols_.FreeDebugData,
               symbols_.suspendDebug};
  }
  if (!program.resumeDebug || !program.GetDebugData || !program.FreeDebugData ||
      !program.suspendDebug) {
    kLog.error("Could not start the trace: the program lacks a debug entry point");
    return false;
  }
  TraceThread trace;
  try {
    trace.thread =
        std::thread(run_trace_thread, program, status_, trace_buffer_, trace_stamp_, trace.end);
  } catch (...) {
    kLog.error("Could not start the trace thread",
               logging::field("error", logging::current_exception_text()));
    return false;
  }
  set_trace_thread(std::move(trace));
  return true;
}

TraceListResult PlcObject::set_trace_variables_list(const std::vector<TraceOrder>& orders) {
  std::shared_lock status_guard(status_->lock);
  if (status_->status == PlcStatus::Empty) return {0, kCodeNotLoadable};
  ++debug_token_;
  std::int32_t token = 0;
  {
    std::lock_guard guard(library_mutex_);
    // A new list is the IDE's contact as a poll is: a trace it starts after a pause runs until
    // the poll time-out, instead of ending at once on the last poll's stamp and dropping the
    // list. The stamp's mutex stays held while the list is registered: a trace thread that ends
    // meanwhile releases the program's variables before or after, never in between.
    const WakeOnExit wake{trace_stamp_->changed};  // once the stamp's mutex is released
    std::lock_guard stamp_guard(trace_stamp_->mutex);
    trace_stamp_->seconds = now_seconds();
    ++trace_stamp_->wakes;
    ++trace_stamp_->lists;
    const PlcSymbols& s = symbols_;
    if (orders.empty()) {
      if (s.suspendDebug) s.suspendDebug(1);
      return {-5, 0};
    }
    if (s.suspendDebug && s.suspendDebug(0) == 0) {
      if (s.ResetDebugVariables) s.ResetDebugVariables();
      if (s.RegisterDebugVariable) {
        for (const TraceOrder& order : orders) {
          const int r = s.RegisterDebugVariable(order.index,
                                                order.force.empty() ? nullptr : order.force.data(),
                                                static_cast<unsigned>(order.force.size()));
          if (r != 0) {
            if (s.resumeDebug) s.resumeDebug();
            s.suspendDebug(1);
            if (const auto admitted = kLog.admit(logging::Level::Error, register_lines))
              kLog.error("Failed to register debug variable", admitted);
            return {-r, kCodeRefused};
          }
        }
      }
      if (s.resumeDebug) s.resumeDebug();
      token = static_cast<std::int32_t>(debug_token_);
    } else if (s.suspendDebug) {
      if (const auto admitted = kLog.admit(logging::Level::Error, suspend_lines))
        kLog.error("Failed to suspend debug", admitted);
    }
  }
  {
    std::lock_guard guard(trace_buffer_->mutex);
    trace_buffer_->clear();
  }
  // A trace that cannot start has been logged; the list stands.
  if (trace_slot_empty() && status_->status == PlcStatus::Started) start_trace_thread();
  return {token, 0};
}

TracePoll PlcObject::get_trace_variables(std::uint32_t token, std::size_t budget) {
  renew_trace_stamp();
  TracePoll poll;
  if (token != debug_token_) {
    poll.code = kCodeStaleToken;
    return poll;
  }
  if (trace_slot_empty() && status() == PlcStatus::Started && !start_trace_thread()) {
    poll.status = status();
    poll.code = kCodeRefused;
    return poll;
  }
  {
    std::lock_guard guard(trace_buffer_->mutex);
    auto& samples = trace_buffer_->samples;
    std::size_t used = 0;
    while (!samples.empty() && used + 8 + samples.front().data.size() <= budget) {
      used += 8 + samples.front().data.size();
      poll.samples.push_back(trace_buffer_->pop());
    }
  }
  poll.status = status();
  return poll;
}

}  // namespace cyclehost
