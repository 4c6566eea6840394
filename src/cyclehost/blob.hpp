// A blob: an upload of the program in chunks into a temporary file, named by the MD5 digest of
// every byte fed so far.
#pragma once

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace cyclehost {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// An upload: its temporary file (open until persisted) and the MD5 state of every byte fed.
class Blob {
 public:
  // Takes `fd`; none (the file closed and deleted) when no MD5 state could be set up.
  static std::unique_ptr<Blob> create(std::string path, int fd) {
    auto blob = std::unique_ptr<Blob>(new Blob(std::move(path), fd));
    if (!blob->md5_ || EVP_DigestInit_ex(blob->md5_.get(), EVP_md5(), nullptr) != 1)
      return nullptr;
    return blob;
  }
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
  // Dropping an open blob deletes its temporary file.
  ~Blob() {
    if (fd_ >= 0) {
      ::unlink(path_.c_str());
      ::close(fd_);
    }
  }

  bool open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  int take_fd() noexcept { return std::exchange(fd_, -1); }
  const std::string& path() const noexcept { return path_; }

  bool feed(std::span<const std::uint8_t> bytes) {
    return EVP_DigestUpdate(md5_.get(), bytes.data(), bytes.size()) == 1;
  }
  // The digest so far; the running state goes on.
  std::optional<std::string> id() const {
    DigestContext copy(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), md5_.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), digest, &size) != 1)
      return std::nullopt;
    return std::string(reinterpret_cast<const char*>(digest), size);
  }

 private:
  Blob(std::string path, int fd) : path_(std::move(path)), fd_(fd), md5_(EVP_MD_CTX_new()) {}

  std::string path_;
  int fd_;
  DigestContext md5_;
};

}  // namespace cyclehost
