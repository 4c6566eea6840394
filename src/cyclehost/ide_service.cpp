/*
 * Builds the eRPC method table of the PLC service. Each handler decodes its call's arguments from
 * the codec, runs one operation on the PLC object, and writes the reply body behind a reply
 * header. A handler whose decoding or operation fails returns the error before reply() is called,
 * so no reply header is written for a failed call. make_ide_service binds each free function to
 * the service's PLC object through a lambda and gives the table the service's mutex, so the server
 * holds it around every call.
 */
#include "ide_service.hpp"

#include <string>
#include <vector>

namespace cyclehost {

namespace {

using erpc::Codec;
using erpc::Result;
using Done = Result<void, std::string>;

// Reads one argument into `out`, or fails the call with the decoding error.
#define READ_OR_FAIL(out, expr)                                        \
  auto out##_read = (expr);                                            \
  if (!out##_read) return common::fail(std::move(out##_read).error()); \
  auto out = *out##_read

// The header carries the service id and the method's own enum number, so a reply names the same
// method whose table slot ran it.
void reply(Codec& codec, PlcMethod method, std::uint32_t sequence) {
  erpc::begin_reply(codec, kPlcServiceId, static_cast<std::uint8_t>(method), sequence);
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return erpc::as_bytes(text);
}

// The chunk data comes first, then the blob id. Both are read and passed to the PLC object before
// the reply is started in the same codec; the reply echoes the id the object returns, then its
// code.
Done append_blob_chunk(PlcObject& plc, Codec& codec, std::uint32_t sequence) {
  READ_OR_FAIL(data, codec.read_binary());
  READ_OR_FAIL(id, codec.read_binary());
  auto appended = plc.append_blob_chunk(data, erpc::as_text(id));
  if (!appended) return common::fail(std::move(appended).error());
  reply(codec, PlcMethod::AppendBlobChunk, sequence);
  codec.write_binary(bytes_of(appended->id));
  codec.write_u32(appended->code);
  return {};
}

Done get_log_message(PlcObject& plc, Codec& codec, std::uint32_t sequence) {
  READ_OR_FAIL(level, codec.read_u8());
  READ_OR_FAIL(message_id, codec.read_u32());
  // Levels run from 0 to 3: another level is not passed to the program.
  LogEntry entry;
  // A level above 3 leaves `entry` default-constructed. The call still succeeds, and the reply
  // carries that default text and zero-or-default numbers.
  if (level <= 3) entry = plc.get_log_message(level, message_id);
  reply(codec, PlcMethod::GetLogMessage, sequence);
  codec.write_string(entry.text);
  codec.write_u32(entry.tick);
  codec.write_u32(entry.seconds);
  codec.write_u32(entry.nanoseconds);
  codec.write_u32(entry.code);
  return {};
}

// The trailing zero is the result code. This handler has no failing path, so it always writes 0.
Done get_plc_id(PlcObject& plc, Codec& codec, std::uint32_t sequence) {
  const auto [plc_id, second] = plc.get_plc_id();
  reply(codec, PlcMethod::GetPlcId, sequence);
  codec.write_string(plc_id);
  codec.write_string(second);
  codec.write_u32(0);
  return {};
}

Done get_plc_status(PlcObject& plc, Codec& codec, std::uint32_t sequence) {
  auto report = plc.get_plc_status();
  if (!report) return common::fail(std::move(report).error());
  reply(codec, PlcMethod::GetPlcStatus, sequence);
  codec.write_i32(static_cast<std::int32_t>(report->status));
  // One u32 goes out per element of log_counts, in order, so the reply's length follows the size
  // of that array.
  for (const std::uint32_t count : report->log_counts) codec.write_u32(count);
  codec.write_u32(0);
  return {};
}

Done get_trace_variables(PlcObject& plc, Codec& codec, std::uint32_t sequence) {
  READ_OR_FAIL(token, codec.read_u32());
  const TracePoll poll = plc.get_trace_variables(token);
  reply(codec, PlcMethod::GetTraceVariables, sequence);
  codec.write_i32(static_cast<std::int32_t>(poll.status));
  // The count is written before the samples so the receiver knows how many tick-and-data pairs
  // follow; size() is cut to 32 bits.
  codec.write_u32(static_cast<std::uint32_t>(poll.samples.size()));
  for (const TraceSample& sample : poll.samples) {
    codec.write_u32(sample.tick);
    codec.write_binary(sample.data);
  }
  codec.write_u32(poll.code);
  return {};
}

Done match_md5(PlcObject& plc, Codec& codec, std::uint32_t sequence) {
  READ_OR_FAIL(md5, codec.read_string());
  const bool match = plc.match_md5(md5);
  reply(codec, PlcMethod::MatchMd5, sequence);
  codec.write_bool(match);
  codec.write_u32(0);
  return {};
}

Done new_plc(PlcObject& plc, Codec& codec, std::uint32_t sequence) {
  READ_OR_FAIL(md5_view, codec.read_string());
  READ_OR_FAIL(id_view, codec.read_binary());
  // Each extra file takes at least its two lengths.
  READ_OR_FAIL(extra_count, codec.read_count(8));
  // The extra files are decoded only to step over them and to fail the call if they are malformed;
  // their names and contents are discarded.
  for (std::uint32_t i = 0; i < extra_count; ++i) {
    READ_OR_FAIL(name, codec.read_string());
    READ_OR_FAIL(content, codec.read_binary());
    (void)name;
    (void)content;
  }
  const std::string md5(md5_view);
  const std::string id(erpc::as_text(id_view));
  auto installed = plc.new_plc(md5, id);
  if (!installed) return common::fail(std::move(installed).error());
  reply(codec, PlcMethod::NewPlc, sequence);
  // The bool is true just when the code is 0: a code of 5 gives false followed by 5.
  codec.write_bool(*installed == 0);
  codec.write_u32(*installed);
  return {};
}

Done purge_blobs(PlcObject& plc, Codec& codec, std::uint32_t sequence) {
  const std::uint32_t code = plc.purge_blobs();
  reply(codec, PlcMethod::PurgeBlobs, sequence);
  codec.write_u32(code);
  return {};
}

Done repair_plc(PlcObject& plc, Codec& codec, std::uint32_t sequence) {
  auto repaired = plc.repair_plc();
  if (!repaired) return common::fail(std::move(repaired).error());
  reply(codec, PlcMethod::RepairPlc, sequence);
  codec.write_u32(*repaired);
  return {};
}

Done reset_log_count(PlcObject& plc, Codec& codec, std::uint32_t sequence) {
  const std::uint32_t code = plc.reset_log_count();
  reply(codec, PlcMethod::ResetLogCount, sequence);
  codec.write_u32(code);
  return {};
}

Done seed_blob(PlcObject& plc, Codec& codec, std::uint32_t sequence) {
  READ_OR_FAIL(seed, codec.read_binary());
  auto id = plc.seed_blob(seed);
  if (!id) return common::fail(std::move(id).error());
  reply(codec, PlcMethod::SeedBlob, sequence);
  codec.write_binary(bytes_of(*id));
  codec.write_u32(0);
  return {};
}

Done set_trace_variables_list(PlcObject& plc, Codec& codec, std::uint32_t sequence) {
  // Each order takes at least its index and the length of its force.
  READ_OR_FAIL(count, codec.read_count(8));
  std::vector<TraceOrder> orders;
  orders.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    READ_OR_FAIL(index, codec.read_u32());
    READ_OR_FAIL(force, codec.read_binary());
    // The force bytes are copied into an owned vector, so each order keeps its data independent of
    // the codec.
    orders.push_back(TraceOrder{index, std::vector<std::uint8_t>(force.begin(), force.end())});
  }
  // Every order is decoded before the PLC object sees any, so a malformed later order fails the
  // call without applying the earlier ones.
  const TraceListResult result = plc.set_trace_variables_list(orders);
  reply(codec, PlcMethod::SetTraceVariablesList, sequence);
  codec.write_i32(result.token);
  codec.write_u32(result.code);
  return {};
}

Done start_plc(PlcObject& plc, Codec& codec, std::uint32_t sequence) {
  const std::uint32_t code = plc.start_plc();
  reply(codec, PlcMethod::StartPlc, sequence);
  codec.write_u32(code);
  return {};
}

Done stop_plc(PlcObject& plc, Codec& codec, std::uint32_t sequence) {
  bool success = false;
  // `success` is an out parameter filled by stop_plc; the reply writes it before the returned
  // code.
  auto stopped = plc.stop_plc(success);
  if (!stopped) return common::fail(std::move(stopped).error());
  reply(codec, PlcMethod::StopPlc, sequence);
  codec.write_bool(success);
  codec.write_u32(*stopped);
  return {};
}

Done control_plc(PlcObject& plc, Codec& codec, std::uint32_t sequence) {
  READ_OR_FAIL(command, codec.read_u8());
  // The command byte is passed on unchecked; an error from control_plc fails the call and no reply
  // is written.
  auto controlled = plc.control_plc(command);
  if (!controlled) return common::fail(std::move(controlled).error());
  reply(codec, PlcMethod::ControlPlc, sequence);
  codec.write_u32(*controlled);
  return {};
}

#undef READ_OR_FAIL

using Operation = Done (*)(PlcObject&, Codec&, std::uint32_t);

}  // namespace

erpc::Service make_ide_service(PlcService& service) {
  erpc::Service table;
  table.id = kPlcServiceId;
  table.mutex = &service.mutex;
  // Each method number indexes the 256-slot array directly; slots not listed here stay empty
  // Handlers.
  const std::pair<PlcMethod, Operation> methods[] = {
      {PlcMethod::AppendBlobChunk, append_blob_chunk},
      {PlcMethod::GetLogMessage, get_log_message},
      {PlcMethod::GetPlcId, get_plc_id},
      {PlcMethod::GetPlcStatus, get_plc_status},
      {PlcMethod::GetTraceVariables, get_trace_variables},
      {PlcMethod::MatchMd5, match_md5},
      {PlcMethod::NewPlc, new_plc},
      {PlcMethod::PurgeBlobs, purge_blobs},
      {PlcMethod::RepairPlc, repair_plc},
      {PlcMethod::ResetLogCount, reset_log_count},
      {PlcMethod::SeedBlob, seed_blob},
      {PlcMethod::SetTraceVariablesList, set_trace_variables_list},
      {PlcMethod::StartPlc, start_plc},
      {PlcMethod::StopPlc, stop_plc},
      {PlcMethod::ControlPlc, control_plc},
  };
  PlcObject* plc = &service.plc;
  // The lambda captures the PLC object's address and the plain function pointer, so the table
  // stays usable only while `service` lives.
  for (const auto& [id, operation] : methods)
    table.methods[static_cast<std::uint8_t>(id)] = [plc, operation = operation](
                                                       Codec& codec, std::uint32_t sequence) {
      return operation(*plc, codec, sequence);
    };
  return table;
}

}  // namespace cyclehost
