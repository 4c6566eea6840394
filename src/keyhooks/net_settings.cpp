// The IPv4 settings of lan1 and lan2: DHCP on or off, address, netmask, gateway and two name
// servers. With DHCP off they are read from the .network file as it is at that moment; with DHCP
// on, from what `networkctl` reports. Writes start from the file as it is, change only what they
// set and keep every other line (other programs edit the file too), and replace the file whole,
// so a failure leaves the old one. While DHCP is on, the static configuration waits in a kept
// copy until DHCP is switched off.
#include <array>
#include <atomic>
#include <mutex>

#include "child.hpp"
#include "common/platform_root.hpp"
#include "families.hpp"
#include "file_io.hpp"
#include "netconf.hpp"
#include "registration.hpp"

namespace keyhooks {

namespace {

constexpr logging::Target kLog{"keyhooks::net_settings"};

using common::fail;
using odstore::SubindexValue;
using ReadResult = common::Result<SubindexValue, std::string>;
using WriteResult = common::Result<void, std::string>;

struct PortInfo {
  std::string_view key;
  std::string_view interface;
  std::string_view file;  // plain path
};
constexpr std::array<PortInfo, 2> kPorts{{
    {"Ethernet/Device/Ethernet 1 Settings", "lan1", "/etc/systemd/network/lan1.network"},
    {"Ethernet/Device/Ethernet 2 Settings", "lan2", "/etc/systemd/network/lan2.network"},
}};

// One port's state, read from its file on first use. A writer holds `writer` from reading the
// file until the file and the flag are updated; a read of the static configuration holds it while
// it reads the file, so it sees the flag and the file of the same moment.
struct Port {
  std::once_flag loaded;
  std::mutex writer;
  IniDocument kept;  // the static configuration while DHCP is on, without the DHCP key (writer)
  std::atomic<bool> dhcp{false};
  std::string path;
};

std::array<Port, 2>& ports() {
  static std::array<Port, 2> p;
  return p;
}

Port& port(std::uint8_t index) {
  Port& p = ports()[index];
  std::call_once(p.loaded, [&] {
    p.path = common::platform_path(kPorts[index].file);
    auto text = read_text_file(p.path);
    const IniDocument doc = text ? IniDocument::parse(*text) : IniDocument();
    p.dhcp = dhcp_in(doc);
    p.kept = static_part(doc);
  });
  return p;
}

// The live state from `networkctl`: nothing of ours is held while the child runs.
common::Result<std::string, std::string> networkctl_status(std::uint8_t index) {
  auto output =
      run_child({"networkctl", "status", std::string(kPorts[index].interface), "--json=pretty"});
  if (output) return std::move(*output);
  const ChildError& e = output.error();
  switch (e.failure) {
    case ChildFailure::TimedOut:
      return fail(std::string("networkctl timed out"));
    case ChildFailure::TooMuchOutput:
      return fail(std::string("networkctl output too large"));
    case ChildFailure::Failed:
      return fail("networkctl returned " + e.status);
    case ChildFailure::NotStarted:
      break;
  }
  return fail(std::string("failed to run networkctl"));
}

ReadResult read_setting(std::uint8_t index, std::uint8_t s) {
  Port& p = port(index);
  if (s == 1) return SubindexValue(static_cast<std::uint8_t>(p.dhcp.load() ? 1 : 0));
  {
    std::unique_lock writer(p.writer);
    if (!p.dhcp.load()) {
      auto text = read_text_file(p.path);
      writer.unlock();
      // A file that cannot be read has no settings: they read 0, as missing entries do.
      const IniDocument doc = text ? IniDocument::parse(*text) : IniDocument();
      return SubindexValue(setting_from_ini(doc, s));
    }
  }
  auto output = networkctl_status(index);
  if (!output) return fail(std::move(output).error());
  auto value = setting_from_json(*output, s);
  if (!value) return fail(std::move(value).error());
  return SubindexValue(s == 6 ? 0u : *value);
}

WriteResult write_file(const Port& p, std::uint8_t index, const IniDocument& doc) {
  auto written = replace_file(p.path, doc.render(), 0644);
  if (!written)
    kLog.error("Failed to write network configuration", logging::field("file", kPorts[index].file),
               logging::field("err", written.error()));
  return written;
}

WriteResult write_dhcp(std::uint8_t index, const SubindexValue& value) {
  Port& p = port(index);
  std::lock_guard writer(p.writer);
  auto text = read_text_file(p.path);
  if (!text) return fail(std::string("Could not read config file"));
  const auto* on = std::get_if<std::uint8_t>(&value);
  if (!on) return fail(std::string("dhcp client state value is not u8"));

  const bool was_on = p.dhcp.load();
  const IniDocument current = IniDocument::parse(*text);
  if (*on != 0) {
    if (auto written = write_file(p, index, dhcp_document(current)); !written) return written;
    // The static configuration is kept only when leaving it: switching DHCP on again keeps the
    // one from before the first switch.
    if (!was_on) p.kept = static_part(current);
    p.dhcp = true;
    return {};
  }
  // Switching off puts the kept static configuration back into the file as it is now, so the
  // other sections keep what was changed in them meanwhile. With DHCP already off the file holds
  // the static configuration itself.
  const IniDocument written_doc = was_on ? static_document(current, p.kept) : static_part(current);
  if (auto written = write_file(p, index, written_doc); !written) return written;
  p.dhcp = false;
  return {};
}

constexpr std::array<const char*, 7> kTypeErrors{"",
                                                 "",
                                                 "IP is not u32",
                                                 "Netmask is not u32",
                                                 "Gateway is not u32",
                                                 "DNS1 is not u32",
                                                 "DNS2 is not u32"};

WriteResult write_setting(std::uint8_t index, std::uint8_t s, const SubindexValue& value) {
  Port& p = port(index);
  std::lock_guard writer(p.writer);
  const auto* v = std::get_if<std::uint32_t>(&value);
  if (!v) return fail(std::string(kTypeErrors[s]));
  // While DHCP is on the file holds the DHCP configuration: the static one waits in the kept
  // copy until DHCP is switched off.
  if (p.dhcp.load()) return apply_setting(p.kept, s, *v);
  auto text = read_text_file(p.path);
  if (!text) return fail(std::string("Could not read config file"));
  IniDocument edited = IniDocument::parse(*text);
  if (auto applied = apply_setting(edited, s, *v); !applied) return applied;
  return write_file(p, index, edited);
}

void register_ethernet_settings(std::uint8_t index) {
  const std::string_view key = kPorts[index].key;
  with_object_to_register(kLog, "key", key, [&](odstore::DictionaryObject& object) {
    for (std::uint8_t s = 1; s <= 6; ++s) {
      register_get_callback(object, key, s, [index, s] { return read_setting(index, s); });
      if (s == 1)
        register_set_callback(object, key, s,
                              [index](SubindexValue v) { return write_dhcp(index, v); });
      else
        register_set_callback(object, key, s,
                              [index, s](SubindexValue v) { return write_setting(index, s, v); });
    }
  });
}

}  // namespace

void install_net_settings() {
  for (const auto& p : kPorts)
    if (!path_exists(common::platform_path(p.file))) return;
  register_ethernet_settings(0);
  register_ethernet_settings(1);
}

}  // namespace keyhooks
