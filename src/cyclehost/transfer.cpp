// Program transfer: blobs uploaded in chunks into the blob directory, each named by the MD5
// digest of its bytes so far, and the installation of a blob as the new program.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "blob.hpp"
#include "common/log/log.hpp"
#include "plc_object.hpp"

namespace cyclehost {

namespace {

constexpr logging::Target kLog{"cyclehost::plcobject"};
constexpr std::string_view kBlobPrefix = "blob";

// Refusals that every call of the IDE may repeat: the first few, then at most one a second.
constexpr unsigned kCallBurst = 8;
constinit logging::RateLimit name_refusal_lines{kCallBurst};
constinit logging::RateLimit blob_refusal_lines{kCallBurst};

// Writes all of `bytes`; 0 or an errno.
int write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Makes a rename in `directory` durable.
Result<void, std::string> sync_directory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return common::fail(system_error_text(errno));
  const int error = sync_fd(fd);
  ::close(fd);
  if (error != 0) return common::fail(system_error_text(error));
  return {};
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Ten characters drawn uniformly from A-Z, a-z, 0-9.
std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 generator{std::random_device{}()};
  std::string suffix;
  while (suffix.size() < 10) {
    const std::uint32_t index = static_cast<std::uint32_t>(generator()) >> 26;
    if (index < kAlphabet.size()) suffix.push_back(kAlphabet[index]);
  }
  return suffix;
}

}  // namespace

PlcObject::~PlcObject() = default;

Result<std::string, std::string> PlcObject::seed_blob(std::span<const std::uint8_t> seed) {
  std::error_code error;
  std::filesystem::create_directories(blob_dir_, error);
  if (error || !std::filesystem::is_directory(blob_dir_, error))
    return common::fail(std::string("Failed to create tmp directory"));

  const std::string path = blob_dir_ + "/" + std::string(kBlobPrefix) + random_suffix();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return common::fail(system_error_text(errno));
  ::close(fd);
  auto blob = Blob::create(path);
  if (!blob) return common::fail(std::string("Failed to start the MD5 digest"));
  std::optional<std::string> id;
  if (blob->feed(seed)) id = blob->id();
  if (!id) return common::fail(std::string("Failed to compute the MD5 digest"));
  // A blob already stored under the same id is dropped.
  blobs_.insert_or_assign(*id, std::move(blob));
  return std::move(*id);
}

Result<AppendResult, std::string> PlcObject::append_blob_chunk(std::span<const std::uint8_t> data,
                                                               std::string_view id) {
  const auto found = blobs_.find(id);
  if (found == blobs_.end()) return AppendResult{std::string(), kCodeNoBlob};
  // Out of the map: every failure below drops it.
  std::unique_ptr<Blob> blob = std::move(found->second);
  blobs_.erase(found);
  if (!blob->open()) return common::fail(std::string("File already closed"));
  const int fd = ::open(blob->path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return common::fail(system_error_text(errno));
  const int error = write_all(fd, data.data(), data.size());
  // Writeback starts now, chunk by chunk, so the flush when the program is installed (under the
  // service's lock, which the server's own commands wait for) finds little left to write.
  if (error == 0) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
  if (error != 0) return common::fail(system_error_text(error));
  std::optional<std::string> new_id;
  if (blob->feed(data)) new_id = blob->id();
  if (!new_id) return common::fail(std::string("Failed to compute the MD5 digest"));
  blobs_.insert_or_assign(*new_id, std::move(blob));
  return AppendResult{std::move(*new_id), 0};
}

std::uint32_t PlcObject::purge_blobs() {
  blobs_.clear();
  return 0;
}

void PlcObject::remove_stale_files() {
  // The md5 file's text written aside and never renamed over it.
  ::unlink((md5_path_ + ".tmp").c_str());
  DIR* directory = ::opendir(blob_dir_.c_str());
  if (!directory) return;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(kBlobPrefix) || name.size() != kBlobPrefix.size() + 10) continue;
    const std::string path = blob_dir_ + "/" + std::string(name);
    if (::unlinkat(::dirfd(directory), entry->d_name, 0) != 0)
      kLog.error("Could not remove a stale blob file", logging::field("path", path),
                 logging::field("error", system_error_text(errno)));
  }
  ::closedir(directory);
}

Result<void, std::string> PlcObject::persist_blob(Blob& blob, const std::string& target) {
  if (!blob.open()) return common::fail(std::string("File already closed"));
  blob.close();
  const int fd = ::open(blob.path().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return common::fail(system_error_text(errno));
  const int sync_error = sync_fd(fd);
  ::close(fd);
  if (sync_error != 0) return common::fail(system_error_text(sync_error));
  if (::rename(blob.path().c_str(), target.c_str()) != 0)
    return common::fail(system_error_text(errno));
  return sync_directory(parent_of(target));
}

Result<void, std::string> PlcObject::write_md5_file(std::string_view md5) {
  // Written aside and renamed over, so that the md5 file is always whole. The rename switches
  // programs; the caller makes it durable.
  const std::string temporary = md5_path_ + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return common::fail(system_error_text(errno));
  int error = write_all(fd, reinterpret_cast<const std::uint8_t*>(md5.data()), md5.size());
  if (error == 0) error = sync_fd(fd);
  ::close(fd);
  if (error == 0 && ::rename(temporary.c_str(), md5_path_.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return common::fail(system_error_text(error));
  }
  return {};
}

Result<std::uint32_t, std::string> PlcObject::new_plc(std::string_view md5,
                                                      std::string_view blob_id) {
  // Refusals first: nothing is touched.
  const PlcStatus current = status();
  if (current == PlcStatus::Started || current == PlcStatus::Paused) return kCodeRunning;
  if (current == PlcStatus::Broken) return kCodeBroken;
  if (!is_program_name(md5)) {
    if (const auto admitted = kLog.admit(logging::Level::Error, name_refusal_lines))
      kLog.error("Refused a program name that is no file name", admitted);
    return kCodeNotLoadable;
  }
  const auto found = blobs_.find(blob_id);
  if (found == blobs_.end() || !found->second->open()) {
    if (const auto admitted = kLog.admit(logging::Level::Error, blob_refusal_lines))
      kLog.error("Refused a program from an unknown or closed blob", admitted);
    return kCodeNotLoadable;
  }
  // Outside Started no trace thread runs on; its handle goes before the status is held, since
  // the thread reads the status to end.
  join_trace_thread();

  std::unique_lock status_guard(status_->lock);
  // The new program is stored durably before the old one goes: when storing fails, the old
  // program stays loaded with its files, its list included. The md5 file, renamed into place,
  // switches; from then on the new program's file stays whatever fails, and the old one is
  // unloaded, so that the next start loads the program the md5 file names. The old one's file
  // stays when the switch could not be made durable: a power loss may bring its name back.
  const auto old_name = read_md5_file(md5_path_);
  const std::string md5_text(md5);
  const std::string path = program_path(md5_text);
  // A program stored under the old one's name replaces its file, which is the old program's own.
  const bool same_file = old_name && *old_name == md5_text;
  if (auto persisted = persist_blob(*found->second, path); !persisted) {
    kLog.error("Failed to store plc: " + persisted.error());
    return kCodeNotLoadable;
  }
  if (auto written = write_md5_file(md5_text); !written) {
    if (!same_file) ::unlink(path.c_str());
    return common::fail(std::move(written).error());
  }
  const auto failed_after_switch = [&](std::string error) -> Result<std::uint32_t, std::string> {
    (void)unload_plc();
    return common::fail(std::move(error));
  };
  if (auto synced = sync_directory(parent_of(md5_path_)); !synced)
    return failed_after_switch(std::move(synced).error());
  const int extra =
      ::open(extra_files_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (extra < 0) return failed_after_switch(system_error_text(errno));
  ::close(extra);

  if (auto unloaded = unload_plc(); !unloaded) return common::fail(std::move(unloaded).error());
  // The old program's file goes; one that is gone already is no reason to refuse the new one.
  if (old_name && !same_file && is_program_name(*old_name) &&
      ::unlink(program_path(*old_name).c_str()) != 0 && errno != ENOENT)
    return common::fail(system_error_text(errno));

  auto loaded = load_plc();
  if (!loaded) {
    kLog.error("Failed to load plc: " + loaded.error());
    return kCodeNotLoadable;
  }
  plc_id_ = std::move(*loaded);
  change_status(PlcStatus::Stopped);
  return 0u;
}

bool PlcObject::match_md5(std::string_view digest) {
  auto text = read_md5_file(md5_path_);
  return text && *text == digest;
}

}  // namespace cyclehost
