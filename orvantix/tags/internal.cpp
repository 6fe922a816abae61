#include "orvantix/tags/internal.hpp"

#include "orvantix/tags/packed_def.hpp"

#include <chrono>
#include <cstring>
#include <string>

#include "orvantix/logging/logging.hpp"

namespace ox::tags {

log::Logger& logger() { return log::get("orvantix.tags"); }

double monotonic_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string name_arg(const Json& name) {
  return name.is_string() ? name.get<std::string>() : json::py_str(name);
}

std::string last_segment(const std::string& p) {
  const auto s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

PackedDef PackedDef::pack(const Json& def) {
  std::string bytes;
  Json::to_msgpack(def, bytes);
  const auto n = static_cast<std::uint32_t>(bytes.size());
  PackedDef out;
  out.p_ = std::make_unique_for_overwrite<char[]>(sizeof n + bytes.size());
  std::memcpy(out.p_.get(), &n, sizeof n);
  std::memcpy(out.p_.get() + sizeof n, bytes.data(), bytes.size());
  return out;
}

Json PackedDef::unpack() const {
  const std::string_view b = bytes();
  return Json::from_msgpack(b.begin(), b.end());
}

}  // namespace ox::tags
