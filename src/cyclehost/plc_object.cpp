/*
 * Loads the PLC program's shared object named by the md5 file in the work directory, resolves its
 * entry points, and drives it through start, stop, status, log and debug-control calls.
 * library_mutex_ guards the handle and symbols, the status record's shared mutex guards the status
 * and log counts, and trace_mutex_ guards the trace-thread slot. Every status change is written to
 * the dictionary's status object and wakes any trace thread waiting on the trace stamp. Starting,
 * stopping and controlling each call load_plc first, so the program is loaded on demand;
 * repair_plc stops, unloads and deletes it and sets the status back to Empty.
 */
#include "plc_object.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "blob.hpp"
#include "common/log/log.hpp"
#include "common/utf8/utf8.hpp"
#include "db_access.hpp"
#include "text.hpp"

namespace cyclehost {

namespace {

constexpr logging::Target kLog{"cyclehost::plcobject"};

// Lines that every call of the IDE may repeat: the first few, then at most one a second.
constexpr unsigned kCallBurst = 8;
// Separate limits per message, so a flood of one kind of error does not silence the others.
constinit logging::RateLimit load_lines{kCallBurst};
constinit logging::RateLimit start_symbol_lines{kCallBurst};
constinit logging::RateLimit stop_symbol_lines{kCallBurst};

constexpr std::string_view kDescriptionObject = "User Application/Description";
constexpr std::string_view kStatusObject = "User Application/Status";

}  // namespace

std::string system_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

Result<std::string, std::string> read_md5_file(const std::string& path) {
  // Non-blocking, so that a FIFO in its place cannot hold the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return common::fail(system_error_text(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return common::fail(std::string("The md5 file is not a regular file"));
  }
  // A program name is short: a larger file is refused without reading it whole.
  std::string text;
  // One byte beyond the limit, so that an oversized file is noticed after a bounded read.
  char buffer[kMaxMd5FileSize + 1];
  for (;;) {
    // Each read asks only for what still fits: a 5000-byte file yields 4097 bytes, which exceeds
    // 4096 and is refused.
    const ssize_t n = ::read(fd, buffer, sizeof buffer - text.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return common::fail(system_error_text(error));
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxMd5FileSize) {
      ::close(fd);
      return common::fail(fmt::format("The md5 file is larger than {} bytes", kMaxMd5FileSize));
    }
  }
  ::close(fd);
  // A name is text: bytes that are not UTF-8 are refused as the read's error.
  if (common::first_utf8_fault(text))
    return common::fail(std::string("stream did not contain valid UTF-8"));
  return text;
}

namespace {

Result<void, std::string> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return common::fail(system_error_text(errno));
  return {};
}

template <class F>
void resolve(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
}

// The size of the program's data symbol at `address`, as its symbol table gives it.
std::optional<std::size_t> symbol_size(const void* address) {
  Dl_info info;
  const ElfW(Sym)* symbol = nullptr;
  // RTLD_DL_SYMENT makes dladdr1 also return the ELF symbol entry, whose st_size bounds the reads
  // below; an address with no symbol gives nullopt.
  if (::dladdr1(address, &info, reinterpret_cast<void**>(const_cast<ElfW(Sym)**>(&symbol)),
                RTLD_DL_SYMENT) == 0 ||
      !symbol)
    return std::nullopt;
  return symbol->st_size;
}

// The bytes of the data symbol at `address` up to its first NUL, never past the symbol's size.
std::string_view symbol_text(const void* address) {
  const auto size = symbol_size(address);
  if (!size) return {};
  const char* text = static_cast<const char*>(address);
  // strnlen stops at the symbol's size, so text without a NUL is cut at the symbol's end.
  return std::string_view(text, ::strnlen(text, *size));
}

// The unsigned 32-bit number at `address`; a narrower symbol is read within its size.
std::uint32_t symbol_u32(const void* address) {
  std::uint32_t value = 0;
  // When the size is unknown, four bytes are read; a 2-byte symbol copies only its 2 bytes and the
  // rest of value stays 0.
  const std::size_t size = std::min(symbol_size(address).value_or(sizeof value), sizeof value);
  std::memcpy(&value, address, size);
  return value;
}

}  // namespace

std::string_view status_name(PlcStatus status) noexcept {
  switch (status) {
    case PlcStatus::Empty:
      return "Empty";
    case PlcStatus::Stopped:
      return "Stopped";
    case PlcStatus::Started:
      return "Started";
    case PlcStatus::Broken:
      return "Broken";
    case PlcStatus::Disconnected:
      return "Disconnected";
    case PlcStatus::Paused:
      return "Paused";
  }
  // Reached only for a value outside the enumerators, which is then reported as Broken.
  return "Broken";
}

PlcObject::PlcObject(std::string workdir)
    : workdir_(std::move(workdir)),
      md5_path_(workdir_path(workdir_, "lasttransferedPLC.md5")),
      extra_files_path_(workdir_path(workdir_, "extra_files.txt")),
      blob_dir_(workdir_path(workdir_, "tmp")) {
  // The entry table is filled once, and argv_[0] points at it, so startPLC receives it as its only
  // argument.
  get_db_entry_functions(&db_functions_);
  argv_[0] = reinterpret_cast<char*>(&db_functions_);
  // Starts the stamp at the current time, as if a poll had just happened.
  trace_stamp_->seconds = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
}

bool is_program_name(std::string_view name) noexcept {
  // 252 bytes plus ".so" gives 255, the longest file-name component; rejecting "/", ".", ".." and
  // NUL keeps the path inside the work directory.
  return !name.empty() && name.size() <= 252 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string PlcObject::program_path(std::string_view name) const {
  std::string file(name);
  file.append(".so");
  return workdir_path(workdir_, file);
}

PlcStatus PlcObject::status() const {
  std::shared_lock guard(status_->lock);
  return status_->status;
}

void PlcObject::set_status(PlcStatus status) {
  std::unique_lock guard(status_->lock);
  change_status(status);
}

void PlcObject::change_status(PlcStatus status) {
  status_->status = status;
  // The dictionary shows every change at once; a write that fails here is reported by the next
  // status query, which writes the status again.
  (void)set_db_value(kStatusObject, 1, static_cast<std::uint8_t>(status), false);
  trace_stamp_->wake();
}

void PlcObject::set_trace_thread(TraceThread thread) {
  std::lock_guard guard(trace_mutex_);
  if (trace_thread_ && trace_thread_->thread.joinable()) trace_thread_->thread.detach();
  trace_thread_ = std::move(thread);
}

bool PlcObject::join_trace_thread() {
  std::optional<TraceThread> taken;
  bool failed = false;
  {
    std::lock_guard guard(trace_mutex_);
    // The thread is taken out under the mutex but joined outside it, so a thread that takes
    // trace_mutex_ while ending cannot block the join.
    taken.swap(trace_thread_);
    // A failure recorded for a thread that already left the slot is reported once and then
    // cleared.
    failed = std::exchange(trace_failed_, false);
  }
  if (!taken) return !failed;
  // A thread waiting for a poll or status change is woken so that it can notice it has to end.
  trace_stamp_->wake();
  if (taken->thread.joinable()) taken->thread.join();
  return !failed && !taken->end->failed.load();
}

Result<std::string, std::string> PlcObject::load_plc() {
  auto name = read_md5_file(md5_path_);
  if (!name) return common::fail(std::move(name).error());
  if (!is_program_name(*name)) return common::fail(std::string("Invalid program name"));
  const std::string path = program_path(*name);

  std::lock_guard guard(library_mutex_);
  // A library that is already loaded is kept, and the name is returned as read.
  if (library_) return std::move(*name);
  void* library = ::dlopen(path.c_str(), RTLD_LAZY);
  if (!library) {
    const char* error = ::dlerror();
    if (const auto admitted = kLog.admit(logging::Level::Error, load_lines))
      kLog.error("Could not load shared library " + one_line(error ? error : ""), admitted);
    return common::fail(std::string("Could not load plc"));
  }
  library_ = library;
  PlcSymbols& s = symbols_;
  // dlsym yields null for a missing symbol, so each absent entry point stays null and is checked
  // before it is called.
  resolve(library, "startPLC", s.startPLC);
  resolve(library, "stopPLC", s.stopPLC);
  resolve(library, "ResetDebugVariables", s.ResetDebugVariables);
  resolve(library, "RegisterDebugVariable", s.RegisterDebugVariable);
  resolve(library, "FreeDebugData", s.FreeDebugData);
  resolve(library, "GetDebugData", s.GetDebugData);
  resolve(library, "suspendDebug", s.suspendDebug);
  resolve(library, "resumeDebug", s.resumeDebug);
  resolve(library, "ResetLogCount", s.ResetLogCount);
  resolve(library, "GetLogCount", s.GetLogCount);
  s.LogMessage = ::dlsym(library, "LogMessage");
  resolve(library, "GetLogMessage", s.GetLogMessage);
  resolve(library, "DebugControl", s.DebugControl);

  // The library stays loaded when its description cannot be published.
  if (auto described = write_description(); !described)
    return common::fail(std::move(described).error());
  return std::move(*name);
}

// Caller holds library_mutex_.
Result<void, std::string> PlcObject::write_description() {
  // Each description entry is written only when the program exports its symbol: the name goes to
  // subindex 1, the version to 2 and the build date to 3.
  if (const void* name = ::dlsym(library_, "project_name")) {
    const std::string_view text = symbol_text(name);
    if (const auto fault = common::first_utf8_fault(text))
      return common::fail(common::utf8_fault_text(*fault));
    if (set_db_value(kDescriptionObject, 1, std::string(text), false) != DB_OK)
      return common::fail(std::string("Failed to set project name"));
  }
  if (const void* version = ::dlsym(library_, "project_version")) {
    if (set_db_value(kDescriptionObject, 2, symbol_u32(version), false) != DB_OK)
      return common::fail(std::string("Failed to set version"));
  }
  if (const void* date = ::dlsym(library_, "project_cmp_date")) {
    if (set_db_value(kDescriptionObject, 3, symbol_u32(date), false) != DB_OK)
      return common::fail(std::string("Failed to set build date"));
  }
  return {};
}

Result<void, std::string> PlcObject::unload_plc() {
  // Nothing of the program may run once it is gone: its trace thread ends first.
  join_trace_thread();
  std::lock_guard guard(library_mutex_);
  // The symbols are cleared before dlclose, so no later call through them reaches unmapped code;
  // library_ is cleared even when dlclose fails.
  symbols_ = PlcSymbols{};
  void* library = library_;
  library_ = nullptr;
  if (library && ::dlclose(library) != 0) {
    const char* error = ::dlerror();
    return common::fail(std::string(error ? error : "dlclose failed"));
  }
  return {};
}

Result<void, std::string> PlcObject::remove_plc_files() {
  auto name = read_md5_file(md5_path_);
  // Without a readable md5 file there is nothing known to delete, and this counts as success.
  if (!name) return {};
  // The md5 file goes first, then the program, then the extra-files list; the first removal that
  // fails ends the sequence with its error.
  if (auto removed = remove_file(md5_path_); !removed) return removed;
  // A name that is no file name in the work directory names nothing to delete.
  if (is_program_name(*name)) {
    if (auto removed = remove_file(program_path(*name)); !removed) return removed;
  }
  return remove_file(extra_files_path_);
}

std::uint32_t PlcObject::start_plc() {
  // The status write lock is held for the whole start, so no other status change can come between
  // the start and its outcome.
  std::unique_lock status_guard(status_->lock);
  if (!load_plc()) return kCodeNotLoadable;
  std::lock_guard guard(library_mutex_);
  if (!symbols_.startPLC) {
    if (const auto admitted = kLog.admit(logging::Level::Error, start_symbol_lines))
      kLog.error("StartPLC symbol is not loaded", admitted);
    return kCodeMissingSymbol;
  }
  // The program's own nonzero result is returned as the operation's code and marks the status
  // Broken.
  const int result = symbols_.startPLC(1, argv_);
  if (result != 0) {
    kLog.error("Error starting PLC");
    change_status(PlcStatus::Broken);
    return static_cast<std::uint32_t>(result);
  }
  change_status(PlcStatus::Started);
  return 0;
}

Result<std::uint32_t, std::string> PlcObject::stop_plc(bool& success) {
  if (!load_plc()) return kCodeNotLoadable;
  // The log counts are reset before stopping.
  reset_log_count();
  {
    std::lock_guard guard(library_mutex_);
    // Without stopPLC the program cannot be stopped: it keeps running, and so does its trace.
    if (!symbols_.stopPLC) {
      if (const auto admitted = kLog.admit(logging::Level::Error, stop_symbol_lines))
        kLog.error("StopPLC symbol is not loaded", admitted);
      return kCodeMissingSymbol;
    }
    // Here the status lock is taken inside library_mutex_, after the stopPLC check.
    std::unique_lock status_guard(status_->lock);
    const int result = symbols_.stopPLC();
    if (result != 0) {
      kLog.error("Error stopping PLC");
      change_status(PlcStatus::Broken);
      success = false;
      return static_cast<std::uint32_t>(result);
    }
    change_status(PlcStatus::Stopped);
    success = true;
  }
  // The trace thread reads the status to end: the status lock is free by now.
  if (!join_trace_thread()) return common::fail(std::string("Failed to join tracing thread"));
  return 0u;
}

Result<PlcStatusReport, std::string> PlcObject::get_plc_status() {
  std::unique_lock status_guard(status_->lock);
  std::lock_guard guard(library_mutex_);
  if (status_->status != PlcStatus::Empty && symbols_.GetLogCount) {
    // Refreshes the four per-level log counts from the running program; while Empty, the stored
    // counts are returned unchanged.
    for (unsigned char level = 0; level < 4; ++level)
      status_->log_counts[level] = symbols_.GetLogCount(level);
  }
  // Writing the status again here is what repairs a dictionary write that failed in change_status.
  if (set_db_value(kStatusObject, 1, static_cast<std::uint8_t>(status_->status), false) != DB_OK)
    return common::fail(std::string("Failed to sync status"));
  return PlcStatusReport{status_->status, status_->log_counts};
}

LogEntry PlcObject::get_log_message(std::uint8_t level, std::uint32_t message_id) {
  // Zeroed, and the program is given one byte less than its size, so a NUL always remains after
  // its text.
  char buffer[1024] = {};
  LogEntry entry;
  {
    std::shared_lock status_guard(status_->lock);
    std::lock_guard guard(library_mutex_);
    // Without a program or GetLogMessage, the entry comes back with empty text and code 0.
    if (status_->status != PlcStatus::Empty && symbols_.GetLogMessage)
      symbols_.GetLogMessage(level, message_id, buffer, sizeof buffer - 1, &entry.tick,
                             &entry.seconds, &entry.nanoseconds);
  }
  const std::string_view text(buffer, ::strnlen(buffer, sizeof buffer));
  if (common::first_utf8_fault(text)) {
    entry.code = kCodeBadText;
    return entry;
  }
  entry.text.assign(text);
  return entry;
}

std::uint32_t PlcObject::reset_log_count() {
  std::lock_guard guard(library_mutex_);
  if (symbols_.ResetLogCount) symbols_.ResetLogCount();
  return 0;
}

Result<std::uint32_t, std::string> PlcObject::control_plc(std::uint8_t command) {
  // Only commands 0 to 4 are accepted; only 2 (Paused) and 3 (Started) change the status here.
  if (command > 4)
    return common::fail(fmt::format("Invalid u8 value '{}' for PLCControlCmd", command));
  if (!load_plc()) return kCodeNotLoadable;
  std::lock_guard guard(library_mutex_);
  // A program without DebugControl treats every valid command as done.
  if (!symbols_.DebugControl) return 0u;
  const int result = symbols_.DebugControl(command);
  if (result != 0) return common::fail(fmt::format("Error controlling PLC: {}", result));
  // set_status takes the status lock while library_mutex_ is held.
  if (command == 2) set_status(PlcStatus::Paused);
  if (command == 3) set_status(PlcStatus::Started);
  return 0u;
}

Result<std::uint32_t, std::string> PlcObject::repair_plc() {
  // A program that may still run is stopped before it is unloaded; when it cannot be stopped it
  // stays as it is.
  const PlcStatus current = status();
  // Stopped, Empty and Disconnected programs are unloaded without calling stopPLC.
  if (current == PlcStatus::Started || current == PlcStatus::Paused ||
      current == PlcStatus::Broken) {
    bool success = false;
    auto stopped = stop_plc(success);
    if (!stopped) return common::fail(std::move(stopped).error());
    // A nonzero stop code is returned as it is, and the program stays loaded with its files in
    // place.
    if (*stopped != 0) return *stopped;
  }
  if (auto unloaded = unload_plc(); !unloaded) return common::fail(std::move(unloaded).error());
  if (auto removed = remove_plc_files(); !removed) return common::fail(std::move(removed).error());
  // Set only after the unload and the file removal have both succeeded.
  set_status(PlcStatus::Empty);
  return 0u;
}

}  // namespace cyclehost
