// The IPv4 settings of an Ethernet port as the settings object shows them (subindices 2 to 6:
// address, netmask, gateway, first and second name server, each packed by parse_dotted_u32), read
// from the static configuration of a .network file or from the live state that `networkctl`
// reports as JSON, and the edits of the static configuration that the setters make.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "ini.hpp"

namespace keyhooks {

inline constexpr std::string_view kNetworkSection = "Network";

// Subindex 2..6 from section "Network" of the static configuration; 0 for a missing entry,
// field or a text that does not pack.
std::uint32_t setting_from_ini(const IniDocument& doc, std::uint8_t subindex);

// Subindex 2..6 from `networkctl status IFACE --json=pretty` output: the JSON parser's error text
// when the output is not one JSON document (trailing white space allowed); 0 when the value is
// missing or malformed.
common::Result<std::uint32_t, std::string> setting_from_json(std::string_view output,
                                                             std::uint8_t subindex);

// Writes the rendering of `value` into the static configuration as subindex 2..6 (keeping the
// other part of a shared entry): "Error parsing address" when a netmask is written without an
// Address entry.
common::Result<void, std::string> apply_setting(IniDocument& doc, std::uint8_t subindex,
                                                std::uint32_t value);

// Whether the configuration has DHCP switched on (Network.DHCP is exactly "yes").
bool dhcp_in(const IniDocument& doc) noexcept;
// The static part of a configuration: the DHCP key of section "Network" removed.
IniDocument static_part(IniDocument doc);
// The configuration written while DHCP is on: section "Network" replaced, in its place, by one
// holding DHCP=yes only.
IniDocument dhcp_document(IniDocument doc);
// The configuration written when DHCP is switched off: `current` (the file as it is) with its
// section "Network" replaced, in its place, by the one of `kept` (the static configuration kept
// when DHCP was switched on). Every other section stays as `current` has it.
IniDocument static_document(IniDocument current, const IniDocument& kept);

}  // namespace keyhooks
