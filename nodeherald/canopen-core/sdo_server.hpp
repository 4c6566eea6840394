// The SDO server's protocol without sockets or a dictionary: request frames in, answer frames and
// dictionary requests out. Expedited and segmented upload and download, block upload and
// download with their CRC, every transfer ended by the aborts it sends, by the client's abort or
// by a timeout.
//
// The driver feeds each request addressed to this node to on_request(). When that returns a
// dictionary request, the driver performs it and reports the outcome with on_read() or
// on_write() before it feeds the next request. on_timeout() is called when a transfer has seen
// no request for kSdoTimeout.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "canopen-core/frame.hpp"
#include "common/result.hpp"

namespace canopen {

enum class SdoTransferState : std::uint8_t {
  Idle = 0,
  SegmentedUpload = 1,
  SegmentedDownload = 2,
  BlockDownload = 3,
  BlockDownloadEnd = 4,
  BlockUploadStart = 5,
  BlockUploadAck = 6,
  BlockUploadEnd = 7,
};

// The data of one answer: every SDO answer is 8 bytes, zero-padded.
using SdoPayload = std::array<std::uint8_t, 8>;

// A transfer with no request for this long is aborted.
inline constexpr std::chrono::milliseconds kSdoTimeout{1000};
// The largest value a download takes.
inline constexpr std::uint32_t kSdoDownloadLimit = 1u << 20;
// The block size this server announces for block downloads, and the most segments a block may
// hold either way.
inline constexpr std::uint8_t kSdoMaxBlockSize = 127;

// Read the value of (index, subindex): answer with on_read().
struct SdoRead {
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  friend bool operator==(const SdoRead&, const SdoRead&) = default;
};
// Write `data` to (index, subindex), the access right checked: answer with on_write(). `data`
// lives in the server until the next call.
struct SdoWrite {
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  std::span<const std::uint8_t> data;
};
// The client aborted (the transfer, if any, is over): for the log.
struct SdoClientAbort {
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  std::uint32_t code = 0;
  friend bool operator==(const SdoClientAbort&, const SdoClientAbort&) = default;
};
using SdoAction = std::variant<std::monostate, SdoRead, SdoWrite, SdoClientAbort>;

// The outcome of a dictionary request: the value's bytes, or the abort code to answer.
using SdoReadOutcome = common::Result<std::span<const std::uint8_t>, std::uint32_t>;
using SdoWriteOutcome = common::Result<void, std::uint32_t>;

// Whether `frame` is an SDO request to node `node_id`: a base-format data frame on 0x600 + id.
bool is_sdo_request(const CanFrame& frame, std::uint8_t node_id) noexcept;

class SdoServer {
 public:
  SdoServer();

  // Handles one request (the frame's data bytes); answers are appended to `answers`.
  SdoAction on_request(std::span<const std::uint8_t> data, std::vector<SdoPayload>& answers);
  // The outcome of the SdoRead just returned.
  void on_read(const SdoReadOutcome& outcome, std::vector<SdoPayload>& answers);
  // The outcome of the SdoWrite just returned.
  void on_write(const SdoWriteOutcome& outcome, std::vector<SdoPayload>& answers);
  // No request for kSdoTimeout: a transfer in progress is aborted with the protocol timeout.
  void on_timeout(std::vector<SdoPayload>& answers);

  SdoTransferState state() const noexcept { return state_; }
  // Whether a dictionary request is outstanding.
  bool awaiting_dictionary() const noexcept { return pending_ != Pending::None; }

 private:
  enum class Pending : std::uint8_t {
    None,
    ExpeditedDownload,  // answer 0x60 after the write
    SegmentEnd,         // answer the last segment after the write
    BlockDownloadEnd,   // answer 0xA1 after the write
    Upload,             // expedited or segmented initiate
    BlockUpload,        // block upload initiate
  };

  SdoAction idle(std::span<const std::uint8_t> data, std::vector<SdoPayload>& answers);
  SdoAction download_segment(std::span<const std::uint8_t> data, std::vector<SdoPayload>& answers);
  void upload_segment(std::span<const std::uint8_t> data, std::vector<SdoPayload>& answers);
  void block_download_segment(std::span<const std::uint8_t> data, std::vector<SdoPayload>& answers);
  SdoAction block_download_end(std::span<const std::uint8_t> data,
                               std::vector<SdoPayload>& answers);
  void block_upload_ack(std::span<const std::uint8_t> data, std::vector<SdoPayload>& answers);
  void send_sub_block(std::vector<SdoPayload>& answers);

  // Answers an abort with `code` for (index, subindex) and ends the transfer.
  void abort(std::uint32_t code, std::uint16_t index, std::uint8_t subindex,
             std::vector<SdoPayload>& answers);
  // The same for the transfer in progress.
  void abort(std::uint32_t code, std::vector<SdoPayload>& answers) {
    abort(code, index_, subindex_, answers);
  }
  void end();

  SdoTransferState state_ = SdoTransferState::Idle;
  Pending pending_ = Pending::None;
  std::uint16_t index_ = 0;
  std::uint8_t subindex_ = 0;
  std::uint32_t indicated_size_ = 0;
  bool size_indicated_ = false;
  std::vector<std::uint8_t> download_;
  std::vector<std::uint8_t> upload_;
  std::size_t upload_offset_ = 0;
  bool toggle_ = false;
  // The client's CRC support (cc) of the block initiate request.
  bool crc_ = false;
  // Segments received in the current sub-block of a block download.
  std::uint8_t sequence_ = 0;
  // Block upload: the client's block size, where the current sub-block starts, how many
  // segments it has.
  std::uint8_t client_block_size_ = 0;
  std::size_t block_start_ = 0;
  std::uint8_t block_segments_ = 0;
  // Toggle of the last download segment, answered after its write.
  std::uint8_t last_toggle_ = 0;
};

}  // namespace canopen
