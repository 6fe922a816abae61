#pragma once
// Helpers of the Sparkplug codec tests: bytes written as hex, and decoded
// values and metrics written as one short line, so that tables of cases can
// state what they expect in a readable form.
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "drivers/mqtt/sparkplug_payload.hpp"
#include "orvantix/base/text.hpp"

namespace ox::drivers::mqtt::sparkplug::test {

// "08 01 18 05" -> the bytes; blanks are ignored.
inline std::string unhex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
    out += buf;
  }
  return out;
}

// "-" null, "b:true", "i:-1" (int64), "u:255" (uint64), "d:0.1", "s:text",
// "x:0102" (bytes).
inline std::string describe(const Value& v) {
  struct {
    std::string operator()(std::monostate) const { return "-"; }
    std::string operator()(bool b) const { return b ? "b:true" : "b:false"; }
    std::string operator()(std::int64_t i) const { return "i:" + std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return "u:" + std::to_string(u); }
    std::string operator()(double d) const { return "d:" + ox::text::float_to_text(d); }
    std::string operator()(const std::string& s) const { return "s:" + s; }
    std::string operator()(const Bytes& b) const {
      std::string h = hex(b.data);
      std::erase(h, ' ');
      return "x:" + h;
    }
  } visit;
  return std::visit(visit, v);
}

template <class T>
std::string opt(const std::optional<T>& o) {
  if (!o) return "-";
  if constexpr (std::is_same_v<T, std::string>) {
    return *o;
  } else {
    return std::to_string(*o);
  }
}

// Only the fields that differ from the defaults, in the decoded metric's
// order: "name=t dt=1 value=i:-1".
inline std::string describe(const DecodedMetric& m) {
  std::string out;
  auto add = [&](const std::string& s) { out += (out.empty() ? "" : " ") + s; };
  if (m.name) add("name=" + *m.name);
  if (m.alias) add("alias=" + std::to_string(*m.alias));
  if (m.timestamp) add("ts=" + std::to_string(*m.timestamp));
  add("dt=" + std::to_string(m.datatype));
  if (m.is_null) add("null");
  if (m.is_historical) add("historical");
  if (m.is_transient) add("transient");
  add("value=" + describe(m.value));
  if (m.unsupported) add("unsupported=" + *m.unsupported);
  if (m.properties) {
    std::string p;
    for (const auto& [k, v] : *m.properties) p += (p.empty() ? "" : ",") + k + "=" + describe(v);
    add("props={" + p + "}");
  }
  return out;
}

inline std::string describe(const DecodedPayload& p) {
  std::string out = "ts=" + opt(p.timestamp) + " seq=" + opt(p.seq) + " uuid=" + opt(p.uuid);
  for (const auto& m : p.metrics) out += " [" + describe(m) + "]";
  return out;
}

}  // namespace ox::drivers::mqtt::sparkplug::test
