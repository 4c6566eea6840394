/*
 * Runs the server side of the CANopen SDO protocol as a state machine over 8-byte payloads and
 * does no I/O of its own. on_request() dispatches on state_ to one handler per transfer phase.
 * Handlers append answers to the caller's vector and may return an SdoRead or SdoWrite after
 * setting pending_; the matching on_read() or on_write() then produces the deferred answer.
 * Downloads collect into download_ and uploads are served from upload_. abort() and end() reset
 * the per-transfer fields and state_ returns to Idle.
 */
#include "canopen-core/sdo_server.hpp"

#include <algorithm>

#include "canopen-core/crc16.hpp"
#include "canopen-core/sdo_abort.hpp"

namespace canopen {

namespace {

// Command byte of an abort frame in both directions; its code sits in bytes 4-7.
constexpr std::uint8_t kClientAbort = 0x80;
// Values kept in a buffer beyond this are given back when the transfer ends.
constexpr std::size_t kKeptCapacity = 4096;

// Turns an enumerator into the raw code that abort() and the outcomes carry.
std::uint32_t code(SdoAbortCode code) {
  return static_cast<std::uint32_t>(code);
}

// Little-endian, as every SDO multi-byte field is; the caller has checked that `at + 1` is in
// range.
std::uint16_t read_u16(std::span<const std::uint8_t> data, std::size_t at) {
  return static_cast<std::uint16_t>(data[at] | data[at + 1] << 8);
}
// Little-endian: bytes 01 00 04 05 give 0x05040001.
std::uint32_t read_u32(std::span<const std::uint8_t> data, std::size_t at) {
  return std::uint32_t{data[at]} | std::uint32_t{data[at + 1]} << 8 |
         std::uint32_t{data[at + 2]} << 16 | std::uint32_t{data[at + 3]} << 24;
}

// Writes `value` little-endian into bytes at..at+3; callers use at = 4 for the size or the abort
// code.
void put_u32(SdoPayload& payload, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) payload[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// [command, index, subindex, 4 bytes].
SdoPayload with_object(std::uint8_t command, std::uint16_t index, std::uint8_t subindex) {
  // The index is split low byte first, so index 0x1018 becomes bytes 0x18, 0x10.
  return {command,
          static_cast<std::uint8_t>(index),
          static_cast<std::uint8_t>(index >> 8),
          subindex,
          0,
          0,
          0,
          0};
}

// Keeps up to kKeptCapacity bytes of capacity so that small transfers reuse the buffer; a large
// one gives its memory back.
void release(std::vector<std::uint8_t>& buffer) {
  buffer.clear();
  if (buffer.capacity() > kKeptCapacity) buffer.shrink_to_fit();
}

}  // namespace

bool is_sdo_request(const CanFrame& frame, std::uint8_t node_id) noexcept {
  const std::uint32_t word = frame.can_id_word();
  // Extended, remote and error frames are never SDO requests, whatever their identifier.
  if ((word & (CanFrame::extended_flag | CanFrame::remote_flag | CanFrame::error_flag)) != 0)
    return false;
  // The identifier masked to the base-format field must equal 0x600 plus the node id; node 5
  // listens on 0x605.
  return (word & CanBaseId::max) == 0x600u + node_id;
}

SdoServer::SdoServer() {
  // The reserved space covers an expedited value or a few segments without reallocating.
  download_.reserve(32);
  upload_.reserve(32);
}

// Resets every per-transfer field, pending_ included, so the next request is handled from Idle;
// both buffers keep up to kKeptCapacity of capacity.
void SdoServer::end() {
  state_ = SdoTransferState::Idle;
  pending_ = Pending::None;
  release(download_);
  release(upload_);
  upload_offset_ = 0;
  indicated_size_ = 0;
  size_indicated_ = false;
  sequence_ = 0;
  block_start_ = 0;
  block_segments_ = 0;
}

void SdoServer::abort(std::uint32_t abort_code, std::uint16_t index, std::uint8_t subindex,
                      std::vector<SdoPayload>& answers) {
  // The abort frame names the object, and `abort_code` fills bytes 4-7.
  SdoPayload payload = with_object(kClientAbort, index, subindex);
  put_u32(payload, 4, abort_code);
  answers.push_back(payload);
  // After the abort is queued the transfer is over, so no later segment of it is accepted.
  end();
}

SdoAction SdoServer::on_request(std::span<const std::uint8_t> data,
                                std::vector<SdoPayload>& answers) {
  // While a dictionary request is outstanding, every request, a client abort included, is dropped
  // without an answer and the state is left as it is.
  if (data.empty() || pending_ != Pending::None) return {};
  const std::uint8_t command = data[0];
  if (command == kClientAbort) {
    // An abort needs its index, subindex and code; it ends whatever runs and is not answered.
    if (data.size() < 8) return {};
    // The client's abort is only reported; end() drops any transfer in progress, and no answer is
    // queued.
    const SdoClientAbort aborted{read_u16(data, 1), data[3], read_u32(data, 4)};
    end();
    return aborted;
  }
  switch (state_) {
    case SdoTransferState::Idle:
      return idle(data, answers);
    case SdoTransferState::SegmentedUpload:
      upload_segment(data, answers);
      return {};
    case SdoTransferState::SegmentedDownload:
      return download_segment(data, answers);
    case SdoTransferState::BlockDownload:
      block_download_segment(data, answers);
      return {};
    case SdoTransferState::BlockDownloadEnd:
      return block_download_end(data, answers);
    case SdoTransferState::BlockUploadStart:
      // Only a command whose bits under the mask 0xE3 equal 0xA3 starts the sub-blocks; bits 2-4
      // are ignored.
      if ((command & 0xE3) != 0xA3) {
        abort(code(SdoAbortCode::InvalidCommand), answers);
        return {};
      }
      // The first sub-block starts at byte 0 of upload_.
      block_start_ = 0;
      send_sub_block(answers);
      return {};
    case SdoTransferState::BlockUploadAck:
      block_upload_ack(data, answers);
      return {};
    case SdoTransferState::BlockUploadEnd:
      // The client's end confirmation closes the transfer silently; anything else is aborted.
      if ((command & 0xE3) == 0xA1)
        end();
      else
        abort(code(SdoAbortCode::InvalidCommand), answers);
      return {};
  }
  return {};
}

SdoAction SdoServer::idle(std::span<const std::uint8_t> data, std::vector<SdoPayload>& answers) {
  // Fewer than 4 bytes cannot hold the index and subindex, so the frame is dropped with no answer.
  if (data.size() < 4) return {};
  const std::uint8_t command = data[0];
  const std::uint16_t index = read_u16(data, 1);
  const std::uint8_t subindex = data[3];
  // The top three bits select the service: 0x2F >> 5 = 1 is a download initiate, 0x40 >> 5 = 2 an
  // upload initiate.
  switch (command >> 5) {
    case 1: {  // download initiate
      // Bit 1 marks an expedited download and bit 0 a size indication.
      const bool expedited = (command & 0x02) != 0;
      const bool sized = (command & 0x01) != 0;
      if (expedited) {
        // Without a size the four data bytes are the value.
        const std::size_t size = sized ? 4 - ((command >> 2) & 3) : 4;
        if (data.size() < 4 + size) return {};
        index_ = index;
        subindex_ = subindex;
        // download_ holds exactly the value bytes, and the returned SdoWrite points into it.
        download_.assign(data.begin() + 4, data.begin() + 4 + static_cast<std::ptrdiff_t>(size));
        pending_ = Pending::ExpeditedDownload;
        return SdoWrite{index, subindex, download_};
      }
      // Without a size indication, size stays 0 and size_indicated_ is false, so the total is not
      // checked at the last segment.
      if (sized && data.size() < 8) return {};
      const std::uint32_t size = sized ? read_u32(data, 4) : 0;
      // The limit is 1 << 20 = 1048576 bytes; an announced 1048577 is aborted before any segment
      // arrives.
      if (size > kSdoDownloadLimit) {
        abort(code(SdoAbortCode::OutOfMemory), index, subindex, answers);
        return {};
      }
      index_ = index;
      subindex_ = subindex;
      size_indicated_ = sized;
      indicated_size_ = size;
      download_.clear();
      // The first segment must carry a clear toggle bit.
      toggle_ = false;
      state_ = SdoTransferState::SegmentedDownload;
      // The initiate is confirmed at once, with no dictionary access until the last segment.
      answers.push_back(with_object(0x60, index, subindex));
      return {};
    }
    case 2:  // upload initiate
      index_ = index;
      subindex_ = subindex;
      // The answer waits for on_read(), which chooses expedited or segmented from the value's
      // size.
      pending_ = Pending::Upload;
      return SdoRead{index, subindex};
    case 5: {  // block upload initiate
      if ((command & 0xE3) != 0xA0) {
        abort(code(SdoAbortCode::InvalidCommand), index, subindex, answers);
        return {};
      }
      // Byte 4 carries the client's block size.
      if (data.size() < 6) return {};
      const std::uint8_t block_size = data[4];
      if (block_size == 0 || block_size > kSdoMaxBlockSize) {
        abort(code(SdoAbortCode::InvalidBlockSize), index, subindex, answers);
        return {};
      }
      index_ = index;
      subindex_ = subindex;
      client_block_size_ = block_size;
      // Bit 2 of the command records whether the client uses a CRC over the data.
      crc_ = (command & 0x04) != 0;
      pending_ = Pending::BlockUpload;
      return SdoRead{index, subindex};
    }
    case 6: {  // block download initiate
      // A command with bit 0 set is rejected as invalid.
      if ((command & 0x01) != 0) {
        abort(code(SdoAbortCode::InvalidCommand), index, subindex, answers);
        return {};
      }
      const bool sized = (command & 0x02) != 0;
      if (sized && data.size() < 8) return {};
      const std::uint32_t size = sized ? read_u32(data, 4) : 0;
      if (size > kSdoDownloadLimit) {
        abort(code(SdoAbortCode::OutOfMemory), index, subindex, answers);
        return {};
      }
      index_ = index;
      subindex_ = subindex;
      size_indicated_ = sized;
      indicated_size_ = size;
      crc_ = (command & 0x04) != 0;
      download_.clear();
      sequence_ = 0;
      state_ = SdoTransferState::BlockDownload;
      SdoPayload answer = with_object(0xA4, index, subindex);
      // This server asks for up to kSdoMaxBlockSize (127) segments per sub-block.
      answer[4] = kSdoMaxBlockSize;
      answers.push_back(answer);
      return {};
    }
    default:
      abort(code(SdoAbortCode::InvalidCommand), index, subindex, answers);
      return {};
  }
}

SdoAction SdoServer::download_segment(std::span<const std::uint8_t> data,
                                      std::vector<SdoPayload>& answers) {
  const std::uint8_t command = data[0];
  // A download segment needs its top three bits clear.
  if ((command & 0xE0) != 0) {
    abort(code(SdoAbortCode::InvalidCommand), answers);
    return {};
  }
  // Bit 4 is the toggle; it must match the expected value, which flips after each accepted
  // segment.
  const bool toggle = (command & 0x10) != 0;
  if (toggle != toggle_) {
    abort(code(SdoAbortCode::ToggleBit), answers);
    return {};
  }
  // Bits 1-3 count the unused bytes of 7: for 0x0B, (0x0B >> 1) & 7 = 5, so 2 data bytes follow.
  const std::size_t length = 7 - ((command >> 1) & 7);
  // A short frame is dropped before the toggle flips, so the state is unchanged and the same
  // segment can be fed again.
  if (data.size() < 1 + length) return {};
  // Checked before the append, so download_ never grows past kSdoDownloadLimit.
  if (download_.size() + length > kSdoDownloadLimit) {
    abort(code(SdoAbortCode::OutOfMemory), answers);
    return {};
  }
  download_.insert(download_.end(), data.begin() + 1,
                   data.begin() + 1 + static_cast<std::ptrdiff_t>(length));
  toggle_ = !toggle_;
  // The answer echoes the segment's toggle: 0x20, or 0x30 when bit 4 is set.
  const std::uint8_t answer = static_cast<std::uint8_t>(0x20 | (command & 0x10));
  // Bit 0 marks the last segment; any other segment is confirmed at once.
  if ((command & 0x01) == 0) {
    answers.push_back({answer, 0, 0, 0, 0, 0, 0, 0});
    return {};
  }
  if (size_indicated_ && download_.size() != indicated_size_) {
    abort(code(SdoAbortCode::LengthMismatch), answers);
    return {};
  }
  // The confirmation of the last segment waits here until on_write() reports success.
  last_toggle_ = answer;
  pending_ = Pending::SegmentEnd;
  return SdoWrite{index_, subindex_, download_};
}

void SdoServer::upload_segment(std::span<const std::uint8_t> data,
                               std::vector<SdoPayload>& answers) {
  const std::uint8_t command = data[0];
  // An upload segment request must have its top three bits equal to 0x60.
  if ((command & 0xE0) != 0x60) {
    abort(code(SdoAbortCode::InvalidCommand), answers);
    return;
  }
  const bool toggle = (command & 0x10) != 0;
  if (toggle != toggle_) {
    abort(code(SdoAbortCode::ToggleBit), answers);
    return;
  }
  toggle_ = !toggle_;
  // The answer repeats the toggle of the request it answers.
  const std::uint8_t t = toggle ? 0x10 : 0x00;
  // No underflow: upload_offset_ advances by 7 only while more than 7 bytes remain.
  const std::size_t left = upload_.size() - upload_offset_;
  SdoPayload answer{};
  const std::size_t length = std::min<std::size_t>(left, 7);
  std::copy_n(upload_.begin() + static_cast<std::ptrdiff_t>(upload_offset_), length,
              answer.begin() + 1);
  if (left <= 7) {
    // Unused bytes go in bits 1-3 and bit 0 marks the end: with 3 bytes left and the toggle set,
    // 0x10 | 4 << 1 | 1 = 0x19.
    answer[0] = static_cast<std::uint8_t>(t | (7 - left) << 1 | 1);
    answers.push_back(answer);
    end();
    return;
  }
  answer[0] = t;
  answers.push_back(answer);
  upload_offset_ += 7;
}

void SdoServer::block_download_segment(std::span<const std::uint8_t> data,
                                       std::vector<SdoPayload>& answers) {
  // Block segments are always 8 bytes; a shorter frame is dropped.
  if (data.size() < 8) return;
  const std::uint8_t command = data[0];
  // The low seven bits give the segment's sequence number and bit 7 flags the last segment of the
  // transfer.
  const std::uint8_t sequence = command & 0x7F;
  const bool last = (command & 0x80) != 0;
  // Numbers restart at 1 in each sub-block, so a lost or repeated segment aborts the transfer.
  if (sequence != sequence_ + 1) {
    abort(code(SdoAbortCode::InvalidSequenceNumber), answers);
    return;
  }
  sequence_ = sequence;
  // The last segment may carry up to 6 bytes past the limit: its unused bytes go at the end.
  if (download_.size() + 7 > kSdoDownloadLimit + (last ? 6 : 0)) {
    abort(code(SdoAbortCode::OutOfMemory), answers);
    return;
  }
  // All 7 data bytes are appended; the unused tail of the last segment is trimmed when the end
  // request arrives.
  download_.insert(download_.end(), data.begin() + 1, data.begin() + 8);
  // A sub-block is confirmed after its 127th segment or after the last one.
  if (!last && sequence < kSdoMaxBlockSize) return;
  // The confirmation gives the last sequence received and the block size for the next sub-block.
  answers.push_back({0xA2, sequence, kSdoMaxBlockSize, 0, 0, 0, 0, 0});
  sequence_ = 0;
  if (last) state_ = SdoTransferState::BlockDownloadEnd;
}

SdoAction SdoServer::block_download_end(std::span<const std::uint8_t> data,
                                        std::vector<SdoPayload>& answers) {
  const std::uint8_t command = data[0];
  // The end request must match 0xC1 under the mask 0xE3.
  if ((command & 0xE3) != 0xC1) {
    abort(code(SdoAbortCode::InvalidCommand), answers);
    return {};
  }
  if (data.size() < 3) return {};
  // Bits 2-4 count unused bytes in the last segment: 0xC9 gives (0xC9 >> 2) & 7 = 2.
  const std::size_t unused = (command >> 2) & 7;
  if (unused > download_.size()) {
    abort(code(SdoAbortCode::LengthMismatch), answers);
    return {};
  }
  download_.resize(download_.size() - unused);
  if (size_indicated_ && download_.size() != indicated_size_) {
    abort(code(SdoAbortCode::LengthMismatch), answers);
    return {};
  }
  // After trimming, the limit holds exactly, and the 6 bytes of slack allowed for the last segment
  // are gone.
  if (download_.size() > kSdoDownloadLimit) {
    abort(code(SdoAbortCode::OutOfMemory), answers);
    return {};
  }
  // The client's CRC is read from bytes 1-2, low byte first, and compared over the trimmed data
  // only when crc_ is set.
  if (crc_ && crc16_xmodem(download_) != read_u16(data, 1)) {
    abort(code(SdoAbortCode::CrcMismatch), answers);
    return {};
  }
  // The 0xA1 answer waits for on_write().
  pending_ = Pending::BlockDownloadEnd;
  return SdoWrite{index_, subindex_, download_};
}

void SdoServer::send_sub_block(std::vector<SdoPayload>& answers) {
  const std::size_t size = upload_.size();
  std::size_t offset = block_start_;
  std::uint8_t sequence = 0;
  // Up to client_block_size_ segments of 7 bytes each, starting at block_start_; an empty value
  // yields a single empty segment flagged as last.
  while (sequence < client_block_size_) {
    ++sequence;
    SdoPayload segment{};
    const std::size_t length = std::min<std::size_t>(size - offset, 7);
    std::copy_n(upload_.begin() + static_cast<std::ptrdiff_t>(offset), length, segment.begin() + 1);
    offset += length;
    const bool last = offset == size;
    // Sequence numbers run from 1, and 0x80 marks the segment that holds the final byte.
    segment[0] = static_cast<std::uint8_t>(sequence | (last ? 0x80 : 0));
    answers.push_back(segment);
    if (last) break;
  }
  // Recorded so that block_upload_ack() can reject an acknowledgement of more segments than were
  // sent.
  block_segments_ = sequence;
  state_ = SdoTransferState::BlockUploadAck;
}

void SdoServer::block_upload_ack(std::span<const std::uint8_t> data,
                                 std::vector<SdoPayload>& answers) {
  const std::uint8_t command = data[0];
  // Only a sub-block acknowledgement, 0xA2 under the mask 0xE3, is accepted here.
  if ((command & 0xE3) != 0xA2) {
    abort(code(SdoAbortCode::InvalidCommand), answers);
    return;
  }
  if (data.size() < 3) return;
  const std::uint8_t acknowledged = data[1];
  const std::uint8_t block_size = data[2];
  if (acknowledged > block_segments_) {
    abort(code(SdoAbortCode::InvalidSequenceNumber), answers);
    return;
  }
  if (block_size == 0 || block_size > kSdoMaxBlockSize) {
    abort(code(SdoAbortCode::InvalidBlockSize), answers);
    return;
  }
  client_block_size_ = block_size;
  // Segments up to `acknowledged` arrived; the next sub-block resends from the one after.
  block_start_ = std::min(block_start_ + std::size_t{7} * acknowledged, upload_.size());
  // Every segment of the sub-block must be acknowledged and the acknowledgement must not be 0;
  // otherwise the unacknowledged segments are sent again from block_start_.
  const bool all_sent =
      block_start_ == upload_.size() && (acknowledged == block_segments_ && acknowledged > 0);
  if (!all_sent) {
    send_sub_block(answers);
    return;
  }
  const std::size_t size = upload_.size();
  // Unused bytes of the last segment: 10 bytes gives (7 - 3) % 7 = 4, 14 gives 0, and an empty
  // value gives 7.
  const std::uint8_t unused = size == 0 ? 7 : static_cast<std::uint8_t>((7 - size % 7) % 7);
  const std::uint16_t crc = crc_ ? crc16_xmodem(upload_) : 0;
  // The end frame puts the unused count in bits 2-4 and the CRC low byte first; the CRC is 0 when
  // the client uses none.
  answers.push_back({static_cast<std::uint8_t>(0xC1 | unused << 2), static_cast<std::uint8_t>(crc),
                     static_cast<std::uint8_t>(crc >> 8), 0, 0, 0, 0, 0});
  state_ = SdoTransferState::BlockUploadEnd;
}

void SdoServer::on_read(const SdoReadOutcome& outcome, std::vector<SdoPayload>& answers) {
  const Pending pending = pending_;
  // pending_ is cleared first, so an outcome given without an outstanding read is ignored, and
  // abort() or end() run with no request pending.
  pending_ = Pending::None;
  if (pending != Pending::Upload && pending != Pending::BlockUpload) return;
  if (!outcome) {
    // The dictionary's error code is sent as the abort for the object that was read.
    abort(outcome.error(), answers);
    return;
  }
  const std::span<const std::uint8_t> bytes = *outcome;
  // The size field of an initiate answer is 32 bits, so a larger value cannot be announced.
  if (bytes.size() > 0xFFFFFFFFu) {  // no size field holds it
    abort(code(SdoAbortCode::OutOfMemory), answers);
    return;
  }
  const auto size = static_cast<std::uint32_t>(bytes.size());
  // Only a plain upload of 1 to 4 bytes is expedited; a block upload always goes through
  // sub-blocks.
  if (pending == Pending::Upload && size >= 1 && size <= 4) {
    SdoPayload answer =
        with_object(static_cast<std::uint8_t>(0x43 | (4 - size) << 2), index_, subindex_);
    std::copy(bytes.begin(), bytes.end(), answer.begin() + 4);
    answers.push_back(answer);
    end();
    return;
  }
  // upload_ keeps its own bytes, so later segments do not depend on the outcome's span.
  upload_.assign(bytes.begin(), bytes.end());
  upload_offset_ = 0;
  toggle_ = false;
  if (pending == Pending::Upload) {
    // Five bytes or more, or none: segmented, the size indicated.
    SdoPayload answer = with_object(0x41, index_, subindex_);
    put_u32(answer, 4, size);
    answers.push_back(answer);
    state_ = SdoTransferState::SegmentedUpload;
    return;
  }
  // The block initiate answer carries the size in bytes 4-7; the sub-blocks wait for the client's
  // start request.
  SdoPayload answer = with_object(0xC6, index_, subindex_);
  put_u32(answer, 4, size);
  answers.push_back(answer);
  block_start_ = 0;
  block_segments_ = 0;
  state_ = SdoTransferState::BlockUploadStart;
}

void SdoServer::on_write(const SdoWriteOutcome& outcome, std::vector<SdoPayload>& answers) {
  const Pending pending = pending_;
  pending_ = Pending::None;
  // Ignored unless a write is outstanding.
  if (pending != Pending::ExpeditedDownload && pending != Pending::SegmentEnd &&
      pending != Pending::BlockDownloadEnd)
    return;
  if (!outcome) {
    abort(outcome.error(), answers);
    return;
  }
  switch (pending) {
    case Pending::ExpeditedDownload:
      answers.push_back(with_object(0x60, index_, subindex_));
      break;
    case Pending::SegmentEnd:
      // The confirmation for the last segment, built with its toggle in download_segment().
      answers.push_back({last_toggle_, 0, 0, 0, 0, 0, 0, 0});
      break;
    default:
      answers.push_back({0xA1, 0, 0, 0, 0, 0, 0, 0});
      break;
  }
  end();
}

void SdoServer::on_timeout(std::vector<SdoPayload>& answers) {
  // Nothing happens when idle, and no timeout applies while the driver is still performing a
  // dictionary request.
  if (state_ == SdoTransferState::Idle || pending_ != Pending::None) return;
  abort(code(SdoAbortCode::Timeout), answers);
}

}  // namespace canopen
