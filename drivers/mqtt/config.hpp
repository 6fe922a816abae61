#pragma once
// The settings of one MQTT device (one broker connection) and the MQTT
// fields of its variables: a plain topic with an optional JSON path and
// write topic, or one Sparkplug B metric of an Edge Node or of a device
// under it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drivers/base.hpp"

namespace ox::drivers::mqtt {

struct MqttDeviceConfig {
  std::string name;
  std::string driver = "mqtt";
  bool enabled = true;
  std::string description;
  std::string host;
  std::int64_t port = 1883;
  bool tls = false;
  bool tls_verify = true;
  std::string username;
  std::string password;
  std::string client_id;
  std::int64_t keepalive = 30;
  std::int64_t qos = 1;
  double timeout = 5.0;
  double reconnect_delay = 5.0;
  double stale_s = 0.0;
  bool sparkplug = false;
  std::string sparkplug_groups;
  bool primary_host = false;
  std::string host_id = "Orvantix";

  // Converts field by field and validates; DriverError on a value that does
  // not convert or a failed check. A map without "name" throws
  // std::invalid_argument.
  static MqttDeviceConfig from_dict(const Json& data);
  // Every field under its name, in declaration order.
  Json to_dict() const;
  // Throws DriverError at the first failed rule; clears a password given
  // without a user name.
  void validate();
  // The Sparkplug groups to follow; empty: every group.
  std::vector<std::string> groups() const;
  // The client id sent in CONNECT: the configured one, or one derived from
  // the computer's host name and the device name.
  std::string effective_client_id() const;
  std::string effective_client_id(std::string_view host_name) const;
};

// One element of a JSON path: a member name or an array index.
using PathElement = std::variant<std::string, std::int64_t>;
using JsonPath = std::vector<PathElement>;

struct SpNode {
  std::string group;
  std::string node;
  std::optional<std::string> device;
  bool operator==(const SpNode&) const = default;
};

struct MqttTag : DriverTag {
  std::string topic;
  JsonPath json_path;
  std::string write_topic;
  std::optional<SpNode> sp;
  std::string metric;
  std::string datatype = "Float";

  bool is_sparkplug() const { return sp.has_value(); }
};

// The MQTT fields of a variable definition, checked and trimmed: "topic"
// (with "json_path" and "write_topic" when set), or "sp_node" and "metric".
Json clean_variable(const Json& d);
JsonPath parse_json_path(const Json& text);
SpNode parse_sp_node(const Json& text);
// A path written the way messages show it: dados.leituras[0].v
std::string path_text(const JsonPath& path);

}  // namespace ox::drivers::mqtt
