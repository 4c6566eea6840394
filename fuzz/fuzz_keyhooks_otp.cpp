// Fuzz target for the OTP scan: any bytes after the area's offset, read as 8-byte records, give
// the code of the last record of the run that starts the area, or nothing; every record reported
// is of the kind asked for and renders.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keyhooks/board.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void scan(const std::uint8_t* data, std::size_t size, keyhooks::OtpKind kind) {
  std::size_t at = 0;
  std::size_t found = 0;
  keyhooks::OtpRecord last;
  const auto code = keyhooks::scan_otp(
      [&](unsigned char out[8]) {
        if (size - at < 8) return false;
        std::memcpy(out, data + at, 8);
        at += 8;
        return true;
      },
      kind,
      [&](const keyhooks::OtpRecord& r) {
        check(keyhooks::is_of_kind(r, kind));
        check(keyhooks::render(r).starts_with("len: "));
        last = r;
        ++found;
      });
  if (code) {
    check(found > 0);
    check(*code == keyhooks::code_of(last, kind));
    // The run ended on a record of another kind, read whole.
    check(at == 8 * (found + 1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  scan(data, size, keyhooks::OtpKind::ProductCode);
  scan(data, size, keyhooks::OtpKind::PowerSupply);
  return 0;
}
