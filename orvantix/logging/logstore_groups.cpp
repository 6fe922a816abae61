// Log groups: the group vocabulary, the prefix rules that derive a record's
// group from its logger name, and the expansion of requested groups.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "orvantix/logging/logstore.hpp"

namespace ox::log::logstore {

namespace {

struct Rule {
  std::string_view prefix;
  std::string_view key;
};

// First match wins, so the specific driver prefixes come before
// "orvantix.drivers" and everything of the server before the catch-all
// "orvantix". The protocol stacks of the drivers are the program's own and log
// under their driver's logger, so no library logger names are needed here.
constexpr std::array<Rule, 26> RULES{{
    {"orvantix.drivers.modbus", "devices.modbus"},
    {"orvantix.drivers.opcua", "devices.opcua"},
    {"orvantix.drivers.s7", "devices.s7"},
    {"orvantix.drivers.ethernetip", "devices.ethernetip"},
    {"orvantix.drivers.melsec", "devices.melsec"},
    {"orvantix.drivers.mqtt", "devices.mqtt"},
    {"orvantix.mqtt", "devices.mqtt"},
    {"orvantix.drivers.simulator", "devices.simulator"},
    {"orvantix.drivers", "devices.other"},
    {"orvantix.devices", "devices.other"},
    {"orvantix.tags", "tags"},
    {"orvantix.alarms", "alarms"},
    {"orvantix.history", "history"},
    {"orvantix.db", "db"},
    {"orvantix.vantbuffer", "db"},
    {"orvantix.scripts", "scripts"},
    {"orvantix.auth", "auth"},
    {"orvantix.ws", "clients"},
    {"orvantix.realtime", "clients"},
    {"orvantix.opcua_server", "opcua_server"},
    {"orvantix.modbus_server", "modbus_server"},
    {"orvantix.modbus_slave", "modbus_slave"},
    {"orvantix.vantlink", "vantlink"},
    {"orvantix.redundancy", "redundancy"},
    {"orvantix.backup", "backup"},
    {"orvantix", "server"},
}};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The driver framework's family of a driver name: the three Modbus drivers and
// the absent name are "modbus", every other name is its own family.
std::string driver_family(std::optional<std::string_view> driver) {
  if (!driver || driver->empty()) return "modbus";
  if (*driver == "modbus_tcp" || *driver == "modbus_rtu" || *driver == "modbus_rtu_over_tcp") {
    return "modbus";
  }
  return std::string(*driver);
}

}  // namespace

bool is_group_key(std::string_view key) {
  for (const auto& g : GROUPS) {
    if (g.key == key) return true;
  }
  for (const auto& d : DRIVERS) {
    if (d.key == key) return true;
  }
  return false;
}

std::string_view group_of(std::string_view logger) {
  for (const auto& r : RULES) {
    if (logger.size() < r.prefix.size() || logger.substr(0, r.prefix.size()) != r.prefix) continue;
    if (logger.size() == r.prefix.size() || logger[r.prefix.size()] == '.') return r.key;
  }
  return "external";
}

ox::log::Extra device_group(std::optional<std::string_view> driver) {
  std::string candidate = "devices." + driver_family(driver);
  if (!is_group_key(candidate)) candidate = "devices.other";
  return ox::log::Extra{candidate};
}

std::vector<std::string> expand_groups(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& raw : keys) {
    std::string_view k = trim(raw);
    if (k == "devices") {
      for (const auto& d : DRIVERS) out.emplace_back(d.key);
    } else if (is_group_key(k)) {
      out.emplace_back(k);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Json LogStore::groups_info() const {
  Json out = Json::array();
  for (const auto& g : GROUPS) {
    Json entry = Json::object();
    entry["key"] = g.key;
    entry["name"] = g.label;
    Json children = Json::array();
    if (g.key == "devices") {
      for (const auto& d : DRIVERS) {
        Json child = Json::object();
        child["key"] = d.key;
        child["name"] = d.label;
        children.push_back(std::move(child));
      }
    }
    entry["children"] = std::move(children);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace ox::log::logstore
