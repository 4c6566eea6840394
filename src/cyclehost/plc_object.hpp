// The host side of the PLC program: its shared object in the work directory, the entry points
// resolved from it, its status and log, and the operations that load, start, stop, query,
// control and repair it. Every operation runs with the PLC service's mutex held by its caller (a
// command on the main thread, an eRPC call on the IDE thread), so no two of them overlap.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cyclehost/db_functions.h"
#include "odstore/result.hpp"

namespace cyclehost {

using odstore::Result;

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
inline constexpr std::uint32_t kCodeNotLoadable = 14;
inline constexpr std::uint32_t kCodeMissingSymbol = 22;
inline constexpr std::uint32_t kCodeBadText = 22;

// The status and the log counts, shared with the trace thread.
struct StatusRecord {
  std::shared_mutex lock;
  PlcStatus status = PlcStatus::Empty;
  std::array<std::uint32_t, 4> log_counts{};
};

// A trace thread: joined before the program is stopped or unloaded.
struct TraceThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
};

class PlcObject {
 public:
  explicit PlcObject(std::string workdir);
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

  // The trace thread's slot.
  void set_trace_thread(TraceThread thread);

 private:
  // Joins the trace thread when there is one; false when it ended abnormally.
  bool join_trace_thread();
  void set_status(PlcStatus status);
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
};

// The PLC service: the one PLC object and the mutex every operation on it holds.
struct PlcService {
  explicit PlcService(std::string workdir) : plc(std::move(workdir)) {}
  std::mutex mutex;
  PlcObject plc;
};

}  // namespace cyclehost
