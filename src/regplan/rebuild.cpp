/*
 * Rebuilds a mapping's register and coil maps. Each parsed entry is described through an
 * INDEX_DESCRIPTOR call, subindices outside the entry's run are dropped, and the rest are placed
 * in the matching map.
 */
#include "rebuild.hpp"

#include "common/call_reply.hpp"
#include "odstore/records.hpp"

namespace regplan {

namespace {

std::vector<DescribedEntry> describe_all(RedisModuleCtx* ctx,
                                         const std::vector<MappingEntry>& entries) {
  std::vector<DescribedEntry> described;
  described.reserve(entries.size());
  for (const auto& entry : entries) {
    // Entries that cannot be described are dropped here, so place_entries sees only entries with
    // at least one subindex.
    if (auto subindices = describe_entry(ctx, entry))
      described.push_back({entry.address, std::move(*subindices)});
  }
  return described;
}

}  // namespace

std::optional<std::vector<MappedSubindex>> describe_entry(RedisModuleCtx* ctx,
                                                          const MappingEntry& entry) {
  std::string request;
  odstore::Encoder e(request);
  encode(e, odstore::SubindexListRequest{entry.key, /*check_access=*/true,
                                         /*skip_entry_count=*/false});
  const CallReply call(
      RedisModule_Call(ctx, "INDEX_DESCRIPTOR", "b", request.data(), request.size()));
  const auto bytes = call.string();
  if (!bytes) return std::nullopt;
  odstore::Decoder d(*bytes);
  std::uint32_t result = 0;
  odstore::IndexDescriptor descriptor;
  // Only a reply whose tag is 0 and whose descriptor decodes fully counts; any other reply leaves
  // the entry out.
  if (!d.tag(result, 2) || result != 0 || !decode(d, descriptor)) return std::nullopt;

  const unsigned first = entry.start;
  // Widened to unsigned so that start + count - 1 can reach 255 without wrapping: start 3 with
  // count 4 keeps subindices 3 to 6.
  const unsigned last = first + entry.count - 1;
  std::vector<MappedSubindex> kept;
  for (auto& def : descriptor.subindices) {
    if (def.subindex < first || def.subindex > last) continue;
    kept.push_back(MappedSubindex{entry.key, std::move(def.name), std::move(def.comment),
                                  image_size(def.data_type), def.access, def.data_type,
                                  def.subindex});
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

void rebuild_maps(ModbusMapping& mapping, RedisModuleCtx* ctx, const MappingEntries& entries) {
  // Clearing first matters, because place_entries starts from the map's current ranges and old
  // ones would block the new placements.
  mapping.registers.clear();
  mapping.coils.clear();
  const auto registers = describe_all(ctx, entries.registers);
  const auto coils = describe_all(ctx, entries.coils);
  place_entries(mapping.registers, MapKind::Registers, registers);
  place_entries(mapping.coils, MapKind::Coils, coils);
}

}  // namespace regplan
