/*
 * Maps subindices 2 to 6 onto section "Network" of an INI document and onto networkctl's JSON. The
 * address and its prefix share one Address entry written as "address/prefix", the gateway has its
 * own entry, and the two name servers share one DNS entry split at a space. Readers give 0 for
 * anything missing or malformed, and apply_setting rewrites only its own half of a shared entry.
 * The DHCP helpers build the documents written when DHCP is switched on or off, with the static
 * Network section kept aside while DHCP is on.
 */
#include "netconf.hpp"

#include <nlohmann/json.hpp>

#include "dotted.hpp"

namespace keyhooks {

namespace {

// The i-th field of `text` split at every single space ("" when there are fewer).
std::string_view field_of(std::string_view text, int i) {
  for (int k = 0; k < i; ++k) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return {};
    text.remove_prefix(space + 1);
  }
  return text.substr(0, text.find(' '));
}

// Address entry parts: the text before the first "/" and the text between the first and the
// second "/" ("" when there is no "/").
std::string_view address_part(std::string_view entry) {
  return entry.substr(0, entry.find('/'));
}
std::string_view prefix_part(std::string_view entry) {
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos) return {};
  entry.remove_prefix(slash + 1);
  return entry.substr(0, entry.find('/'));
}

std::uint32_t pack_or_zero(std::string_view text) {
  return parse_dotted_u32(text).value_or(0);
}

// An array of exactly four numbers, joined with "." and packed.
std::uint32_t packed_octets(const nlohmann::json* value) {
  if (!value || !value->is_array() || value->size() != 4) return 0;
  std::string text;
  for (const auto& octet : *value) {
    // Only whole numbers of 0..255 can form a packable part.
    if (!octet.is_number_unsigned()) return 0;
    const auto n = octet.get<std::uint64_t>();
    if (n > 255) return 0;
    if (!text.empty()) text.push_back('.');
    text.append(std::to_string(n));
  }
  return pack_or_zero(text);
}

const nlohmann::json* at_pointer(const nlohmann::json& doc, const char* pointer) {
  // Checked walk: a pointer into a missing member or past an array's end finds nothing.
  const nlohmann::json* node = &doc;
  // Each token runs from after a "/" to the next "/": "/Addresses/0/Address" visits member
  // "Addresses", element 0, then member "Address". A scalar reached before the pointer ends stops
  // the walk with nullptr.
  std::string_view rest(pointer);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // "/"
    const std::string_view token = rest.substr(0, rest.find('/'));
    rest.remove_prefix(token.size());
    if (node->is_object()) {
      const auto it = node->find(std::string(token));
      if (it == node->end()) return nullptr;
      node = &*it;
    } else if (node->is_array()) {
      const auto i = parse_u8(token);  // the pointers used index 0 only
      if (!i || *i >= node->size()) return nullptr;
      node = &(*node)[*i];
    } else {
      return nullptr;
    }
  }
  return node;
}

}  // namespace

std::uint32_t setting_from_ini(const IniDocument& doc, std::uint8_t subindex) {
  switch (subindex) {
    case 2: {
      const auto* entry = doc.get(kNetworkSection, "Address");
      return entry ? pack_or_zero(address_part(*entry)) : 0;
    }
    case 3: {
      const auto* entry = doc.get(kNetworkSection, "Address");
      if (!entry) return 0;
      const auto prefix = parse_u8(trim(prefix_part(*entry)));
      return prefix && *prefix <= 32 ? packed_mask(*prefix) : 0;
    }
    case 4: {
      const auto* entry = doc.get(kNetworkSection, "Gateway");
      return entry ? pack_or_zero(*entry) : 0;
    }
    case 5:
    case 6: {
      const auto* entry = doc.get(kNetworkSection, "DNS");
      return entry ? pack_or_zero(field_of(*entry, subindex - 5)) : 0;
    }
    default:
      return 0;
  }
}

common::Result<std::uint32_t, std::string> setting_from_json(std::string_view output,
                                                             std::uint8_t subindex) {
  nlohmann::json doc;
  try {
    // The whole output must parse; the exception text becomes the failure, while a parsed document
    // that lacks the value still succeeds with 0.
    doc = nlohmann::json::parse(output.begin(), output.end());
  } catch (const std::exception& e) {
    return common::fail(std::string(e.what()));
  }
  switch (subindex) {
    case 2:
      return packed_octets(at_pointer(doc, "/Addresses/0/Address"));
    case 3: {
      const auto* p = at_pointer(doc, "/Addresses/0/PrefixLength");
      if (!p || !p->is_number_unsigned()) return 0u;
      const auto prefix = p->get<std::uint64_t>();
      return prefix <= 32 ? packed_mask(static_cast<unsigned>(prefix)) : 0u;
    }
    case 4:
      return packed_octets(at_pointer(doc, "/Addresses/0/ConfigProvider"));
    case 5:
      return packed_octets(at_pointer(doc, "/DNS/0/Address"));
    default:
      return 0u;
  }
}

common::Result<void, std::string> apply_setting(IniDocument& doc, std::uint8_t subindex,
                                                std::uint32_t value) {
  const std::string rendered = render_dotted_u32(value);
  // The view points into doc, so each case copies what it needs into `entry` before doc.set
  // rewrites the key.
  const auto current = [&](std::string_view key) -> std::string_view {
    const auto* entry = doc.get(kNetworkSection, key);
    return entry ? std::string_view(*entry) : std::string_view();
  };
  std::string entry;
  switch (subindex) {
    case 2:
      entry = rendered + "/" + std::string(prefix_part(current("Address")));
      doc.set(kNetworkSection, "Address", entry);
      return {};
    case 3: {
      const auto* address = doc.get(kNetworkSection, "Address");
      if (!address) return common::fail(std::string("Error parsing address"));
      if (!parse_dotted_u32(rendered)) return common::fail(std::string("Error parsing mask"));
      // The mask is stored as a prefix length: the address part is kept and the old prefix is
      // replaced by mask_bits of the value.
      entry = std::string(address_part(*address)) + "/" + std::to_string(mask_bits(value));
      doc.set(kNetworkSection, "Address", entry);
      return {};
    }
    case 4:
      doc.set(kNetworkSection, "Gateway", rendered);
      return {};
    case 5:
      entry = rendered + " " + std::string(field_of(current("DNS"), 1));
      doc.set(kNetworkSection, "DNS", entry);
      return {};
    case 6:
      entry = std::string(field_of(current("DNS"), 0)) + " " + rendered;
      doc.set(kNetworkSection, "DNS", entry);
      return {};
    default:
      return common::fail(std::string("Invalid subindex"));
  }
}

bool dhcp_in(const IniDocument& doc) noexcept {
  const auto* value = doc.get(kNetworkSection, "DHCP");
  return value && *value == "yes";
}

IniDocument static_part(IniDocument doc) {
  doc.remove_key(kNetworkSection, "DHCP");
  return doc;
}

IniDocument dhcp_document(IniDocument doc) {
  // Every key of the old Network section is dropped, the static settings included; static_document
  // puts them back from the kept document.
  IniDocument dhcp;
  dhcp.set(kNetworkSection, "DHCP", "yes");
  doc.replace_section(kNetworkSection, dhcp);
  return doc;
}

IniDocument static_document(IniDocument current, const IniDocument& kept) {
  current.replace_section(kNetworkSection, static_part(kept));
  return current;
}

}  // namespace keyhooks
