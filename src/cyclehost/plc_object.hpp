// The host side of the PLC program: its shared object in the work directory, the entry points
// resolved from it, its status and log, and the operations that load, start, stop, query,
// control and repair it. Every operation runs with the PLC service's mutex held by its caller (a
// command on the main thread, an eRPC call on the IDE thread), so no two of them overlap.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "cyclehost/db_functions.h"

namespace cyclehost {

using common::Result;

enum class PlcStatus : std::uint8_t {
  Empty = 0,
  Stopped = 1,
  Started = 2,
  Broken = 3,
  Disconnected = 4,  // never set by this system
  Paused = 5,
};
std::string_view status_name(PlcStatus status) noexcept;

struct PlcStatusReport {
  PlcStatus status = PlcStatus::Empty;
  std::array<std::uint32_t, 4> log_counts{};
};

// The program's entry points; each may be missing.
struct PlcSymbols {
  int (*startPLC)(int, char**) = nullptr;
  int (*stopPLC)() = nullptr;
  void (*ResetDebugVariables)() = nullptr;
  int (*RegisterDebugVariable)(unsigned, const void*, unsigned) = nullptr;
  void (*FreeDebugData)() = nullptr;
  int (*GetDebugData)(unsigned*, unsigned*, void**) = nullptr;
  int (*suspendDebug)(int) = nullptr;
  void (*resumeDebug)() = nullptr;
  void (*ResetLogCount)() = nullptr;
  unsigned (*GetLogCount)(unsigned char) = nullptr;
  void* LogMessage = nullptr;
  unsigned (*GetLogMessage)(unsigned char, unsigned, char*, unsigned, unsigned*, unsigned*,
                            unsigned*) = nullptr;
  int (*DebugControl)(unsigned char) = nullptr;
};

struct LogEntry {
  std::uint32_t code = 0;  // 0, or 22 when the text is not valid UTF-8
  std::string text;
  std::uint32_t tick = 0;
  std::uint32_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

// Codes of the operations.
inline constexpr std::uint32_t kCodeNoBlob = 2;
inline constexpr std::uint32_t kCodeNotLoadable = 14;
inline constexpr std::uint32_t kCodeRunning = 16;
inline constexpr std::uint32_t kCodeBroken = 22;
inline constexpr std::uint32_t kCodeStaleToken = 22;
inline constexpr std::uint32_t kCodeRefused = 22;
inline constexpr std::uint32_t kCodeMissingSymbol = 22;
inline constexpr std::uint32_t kCodeBadText = 22;

// The status and the log counts, shared with the trace thread.
struct StatusRecord {
  std::shared_mutex lock;
  PlcStatus status = PlcStatus::Empty;
  std::array<std::uint32_t, 4> log_counts{};
};

// How a trace thread ended, shared with the thread itself.
struct TraceEnd {
  std::atomic<bool> failed{false};  // it ended abnormally
  // It has left its loop: what is left of it takes no lock that the one joining it may hold.
  std::atomic<bool> ended{false};
};

// A trace thread: joined once it has ended, and before the program is stopped or unloaded.
struct TraceThread {
  std::thread thread;
  std::shared_ptr<TraceEnd> end = std::make_shared<TraceEnd>();
};

// One sample of the program's debug data.
struct TraceSample {
  std::uint32_t tick = 0;
  std::vector<std::uint8_t> data;
};

// The samples collected since the last poll, shared with the trace thread. A poll takes what
// fits one reply; when the program samples faster than the polls take, the oldest samples go
// once the buffer holds kMaxBufferedTraceBytes (one ERROR line per trace).
struct TraceBuffer {
  std::mutex mutex;
  std::deque<TraceSample> samples;
  std::size_t bytes = 0;  // of the samples' data
  bool overflow_reported = false;

  // Under `mutex`: adds a sample; true when older ones had to go, reported for the first time.
  bool push(TraceSample sample);
  // Under `mutex`: the oldest sample.
  TraceSample pop();
  // Under `mutex`: drops everything; the next overflow is reported again.
  void clear();
};

// Seconds since the epoch of the last trace poll, shared with the trace thread, and the wake-up
// of a trace thread that waits for the next poll or change of status.
struct TraceStamp {
  std::mutex mutex;
  std::int64_t seconds = 0;
  std::uint64_t wakes = 0;  // under `mutex`: counts polls and changes of status
  // Under `mutex`: counts trace lists. A list registers its variables with `mutex` held, so a
  // trace thread that ends and releases the program's variables under it never drops a newer
  // list's.
  std::uint64_t lists = 0;
  std::condition_variable changed;

  // Not under `mutex`: wakes a waiting trace thread.
  void wake() {
    {
      std::lock_guard guard(mutex);
      ++wakes;
    }
    changed.notify_all();
  }
};

// One entry of a trace list: the program's number of a debug variable and the bytes it is forced
// to (empty: not forced).
struct TraceOrder {
  std::uint32_t index = 0;
  std::vector<std::uint8_t> force;
};

struct TraceListResult {
  std::int32_t token = 0;
  std::uint32_t code = 0;
};

struct TracePoll {
  PlcStatus status = PlcStatus::Empty;
  std::vector<TraceSample> samples;
  std::uint32_t code = 0;
};

// The bytes a poll's samples may take in a reply (a tick and a length per sample, then its data):
// the frame's 65,535 bytes less the reply header, the status, the count and the return code.
inline constexpr std::size_t kTraceReplyBudget = 65535 - 8 - 4 - 4 - 4;
// The largest sample a reply can carry alone; a larger one is dropped.
inline constexpr std::size_t kMaxTraceSampleSize = kTraceReplyBudget - 8;
// What the trace buffer holds at most: sixteen replies' worth.
inline constexpr std::size_t kMaxBufferedTraceBytes = 16 * kTraceReplyBudget;

// A program name (the md5 text) that is one file-name component: not empty, no "/" or NUL, not
// "." or "..", at most 252 bytes, so that the name plus ".so" stays in the work directory.
bool is_program_name(std::string_view name) noexcept;

// The largest md5 file that is read.
inline constexpr std::size_t kMaxMd5FileSize = 4096;
// The md5 file's text: refused when it is no regular file, larger than kMaxMd5FileSize or not
// UTF-8.
Result<std::string, std::string> read_md5_file(const std::string& path);
// The system's text for `error`: its message and " (os error N)".
std::string system_error_text(int error);

class Blob;
struct AppendResult {
  std::string id;
  std::uint32_t code = 0;
};

class PlcObject {
 public:
  explicit PlcObject(std::string workdir);
  ~PlcObject();
  PlcObject(const PlcObject&) = delete;
  PlcObject& operator=(const PlcObject&) = delete;

  // The program name (the md5 file's text), loading the program when none is loaded.
  Result<std::string, std::string> load_plc();
  Result<void, std::string> unload_plc();
  Result<void, std::string> remove_plc_files();
  std::uint32_t start_plc();
  // `success` becomes true when stopPLC returned 0, false when it returned anything else.
  Result<std::uint32_t, std::string> stop_plc(bool& success);
  Result<PlcStatusReport, std::string> get_plc_status();
  LogEntry get_log_message(std::uint8_t level, std::uint32_t message_id);
  std::uint32_t reset_log_count();
  Result<std::uint32_t, std::string> control_plc(std::uint8_t command);
  // Stops a program that may run first; unloads it and removes its files.
  Result<std::uint32_t, std::string> repair_plc();

  // The status as stored, without asking the program or publishing it.
  PlcStatus status() const;

  const std::string& workdir() const noexcept { return workdir_; }
  const std::string& md5_path() const noexcept { return md5_path_; }
  const std::string& extra_files_path() const noexcept { return extra_files_path_; }
  const std::string& blob_dir() const noexcept { return blob_dir_; }
  std::string program_path(std::string_view name) const;

  // The trace thread's slot; a thread already there is let go without waiting.
  void set_trace_thread(TraceThread thread);

  // Program transfer. The blob ids are the 16-byte MD5 digests of the bytes fed so far.
  Result<std::string, std::string> seed_blob(std::span<const std::uint8_t> seed);
  Result<AppendResult, std::string> append_blob_chunk(std::span<const std::uint8_t> data,
                                                      std::string_view id);
  std::uint32_t purge_blobs();
  // Installs the blob `blob_id` as the program named `md5`: 0 stored and loaded; 14 refused (not
  // a program name, no such open blob) or not stored or not loaded; 16 refused while Started or
  // Paused; 22 refused while Broken; or an error text.
  Result<std::uint32_t, std::string> new_plc(std::string_view md5, std::string_view blob_id);
  bool match_md5(std::string_view digest);
  std::pair<std::string, std::string> get_plc_id() const { return {plc_id_, std::string()}; }
  // Deletes the temporary files (blob files, a new md5 text) that an earlier run left behind.
  void remove_stale_files();
  std::size_t blob_count() const noexcept { return blobs_.size(); }

  // Trace.
  TraceListResult set_trace_variables_list(const std::vector<TraceOrder>& orders);
  // At most `budget` bytes of samples (8 bytes per sample plus its data); the rest stays for the
  // next poll.
  TracePoll get_trace_variables(std::uint32_t token, std::size_t budget = kTraceReplyBudget);

 private:
  // Starts the trace thread; false (after one ERROR event) when an entry point it needs is
  // missing or no thread could be started.
  bool start_trace_thread();
  // True when no trace thread runs: a thread that has ended is joined and leaves the slot.
  bool trace_slot_empty();
  // Renews the trace stamp, as the IDE's polls do, and wakes a waiting trace thread.
  void renew_trace_stamp();
  Result<void, std::string> persist_blob(Blob& blob, const std::string& target);
  Result<void, std::string> write_md5_file(std::string_view md5);

  // Joins the trace thread when there is one; false when it ended abnormally.
  bool join_trace_thread();
  void set_status(PlcStatus status);
  // Caller holds the status record's write lock: sets the status, writes it to the dictionary
  // and wakes a waiting trace thread.
  void change_status(PlcStatus status);
  Result<void, std::string> write_description();

  std::string workdir_;
  std::string md5_path_;
  std::string extra_files_path_;
  std::string blob_dir_;

  DbEntryFunctions db_functions_{};
  // argv of startPLC: the table, then the terminating null; lives as long as the program.
  char* argv_[2] = {nullptr, nullptr};

  std::mutex library_mutex_;  // the symbols and the handle
  void* library_ = nullptr;
  PlcSymbols symbols_;

  std::shared_ptr<StatusRecord> status_ = std::make_shared<StatusRecord>();

  std::mutex trace_mutex_;
  std::optional<TraceThread> trace_thread_;
  bool trace_failed_ = false;  // under trace_mutex_: a thread that left the slot had failed

  std::uint32_t debug_token_ = 0;
  std::shared_ptr<TraceStamp> trace_stamp_ = std::make_shared<TraceStamp>();
  std::shared_ptr<TraceBuffer> trace_buffer_ = std::make_shared<TraceBuffer>();

  std::map<std::string, std::unique_ptr<Blob>, std::less<>> blobs_;
  std::string plc_id_;
};

// The PLC service: the one PLC object and the mutex every operation on it holds.
struct PlcService {
  explicit PlcService(std::string workdir) : plc(std::move(workdir)) {}
  std::mutex mutex;
  PlcObject plc;
};

}  // namespace cyclehost
