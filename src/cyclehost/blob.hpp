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
  // The blob of the file just created at `path`; none (the file deleted) when no MD5 state could
  // be set up.
  static std::unique_ptr<Blob> create(std::string path) {
    auto blob = std::unique_ptr<Blob>(new Blob(std::move(path)));
    if (!blob->md5_ || EVP_DigestInit_ex(blob->md5_.get(), EVP_md5(), nullptr) != 1) return nullptr;
    return blob;
  }
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
  // Dropping an open blob deletes its temporary file.
  ~Blob() {
    if (open_) ::unlink(path_.c_str());
  }

  // Open: chunks may still be appended. The file itself is opened for each write only, so that
  // blobs hold no descriptors however many a peer starts.
  bool open() const noexcept { return open_; }
  void close() noexcept { open_ = false; }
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
  explicit Blob(std::string path) : path_(std::move(path)), md5_(EVP_MD_CTX_new()) {}

  std::string path_;
  bool open_ = true;
  DigestContext md5_;
};

}  // namespace cyclehost
