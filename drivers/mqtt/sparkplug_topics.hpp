#pragma once
// The text side of Sparkplug B: topic names, the Primary Host's STATE
// message, the test of an identifier and the tag datatype of a Sparkplug
// datatype. Plain functions of their arguments.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ox::drivers::mqtt::sparkplug {

inline constexpr std::string_view NAMESPACE = "spBv1.0";

// Edge Node and device message types, matched exactly.
inline constexpr std::array<std::string_view, 8> MSG_TYPES = {
    "NBIRTH", "NDEATH", "NDATA", "NCMD", "DBIRTH", "DDEATH", "DDATA", "DCMD"};

// A parsed topic: an Edge Node or device topic (group, type, node, and the
// device or nullopt), or a state topic (type "STATE" and host).
struct ParsedTopic {
  std::string type;
  std::string group;
  std::string node;
  std::optional<std::string> device;
  std::string host;
  bool operator==(const ParsedTopic&) const = default;
};

std::optional<ParsedTopic> parse_topic(std::string_view topic);
// An empty or absent device gives the Edge Node form.
std::string topic(std::string_view group, std::string_view msg_type, std::string_view node,
                  std::optional<std::string_view> device = std::nullopt);
std::string state_topic(std::string_view host_id);
// {"online":true,"timestamp":N}, compact, UTF-8, no final line break.
std::string state_payload(bool online, std::int64_t timestamp);
// The fraction of a real timestamp is dropped toward zero; a value that is
// not finite or does not fit 64 bits is refused (std::invalid_argument).
std::string state_payload(bool online, double timestamp);
// nullopt when usable, else a short reason ("vazio", "não pode ter /").
std::optional<std::string> valid_id(std::optional<std::string_view> id);
// "Int", "Float", "Bool" or "String"; nullopt for a datatype without one.
std::optional<std::string_view> orvantix_type(std::int64_t dt) noexcept;

}  // namespace ox::drivers::mqtt::sparkplug
