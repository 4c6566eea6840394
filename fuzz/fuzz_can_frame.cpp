// CAN frames as a socket or the hub delivers them: raw decoding, its round trip, NMT decoding
// and the debug text; and frame construction from arbitrary data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "canopen-core/frame.hpp"
#include "canopen-core/nmt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace canopen;
  const std::span<const std::uint8_t> bytes(data, size);

  const auto frame = CanFrame::from_raw(bytes);
  if (frame.ok()) {
    if (frame->data().size() > CanFrame::max_data) std::abort();
    const auto again = CanFrame::from_raw(frame->raw());
    if (!again.ok() || !(*again == *frame)) std::abort();
    const auto nmt = NmtFrame::decode(*frame);
    if (!nmt.ok()) (void)nmt.error().text();
    if (frame->debug_text().empty()) std::abort();
  }

  // The first four bytes as an identifier word, the fifth as a data length code, the rest as
  // data.
  if (size >= 5) {
    std::uint32_t word = 0;
    for (int i = 0; i < 4; ++i) word |= std::uint32_t{data[i]} << (8 * i);
    const CanId id = (word & CanFrame::extended_flag) != 0 ? CanId(CanExtendedId::masked(word))
                                                           : CanId(CanBaseId::masked(word));
    const std::optional<std::uint8_t> dlc =
        data[4] == 0xFF ? std::nullopt : std::optional<std::uint8_t>(data[4]);
    const auto made = CanFrame::make(id, bytes.subspan(5), dlc);
    if (made.ok()) {
      if (!(made->id() == id) || made->data().size() != size - 5) std::abort();
      (void)NmtFrame::decode(*made);
      (void)made->debug_text();
    } else if (size - 5 <= CanFrame::max_data && (!dlc || *dlc <= CanFrame::max_data)) {
      std::abort();
    }
  }
  return 0;
}
