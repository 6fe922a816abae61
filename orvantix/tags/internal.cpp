#include "orvantix/tags/internal.hpp"

#include <chrono>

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

std::string pack_def(const Json& def) {
  std::string out;
  Json::to_msgpack(def, out);
  out.shrink_to_fit();
  return out;
}

Json unpack_def(const std::string& packed) { return Json::from_msgpack(packed); }

}  // namespace ox::tags
