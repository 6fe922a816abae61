#include "drivers/base.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "orvantix/base/text.hpp"

namespace ox::drivers {

Json to_json(const Value& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else {
          return Json(x);
        }
      },
      v);
}

Value to_value(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer: return j.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(u);
      return static_cast<double>(u);
    }
    case Json::value_t::number_float: return j.get<double>();
    case Json::value_t::string: return j.get<std::string>();
    case Json::value_t::null: return std::monostate{};
    default: return j.dump();
  }
}

std::string_view to_string(Quality q) {
  switch (q) {
    case Quality::GOOD:
      return "Good";
    case Quality::BAD:
      return "Bad";
    case Quality::UNCERTAIN:
      return "Uncertain";
  }
  return "Bad";
}

void to_json(Json& j, Quality q) { j = std::string(to_string(q)); }

std::string_view to_string(DriverStatus s) {
  switch (s) {
    case DriverStatus::STOPPED:
      return "Parado";
    case DriverStatus::CONNECTING:
      return "Conectando";
    case DriverStatus::CONNECTED:
      return "Conectado";
    case DriverStatus::DISCONNECTED:
      return "Sem comunicação";
    case DriverStatus::DISABLED:
      return "Desabilitado";
  }
  return "Parado";
}

void to_json(Json& j, DriverStatus s) { j = std::string(to_string(s)); }

double wall_time() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

TagValue TagValue::bad(std::string error) {
  return TagValue{std::monostate{}, Quality::BAD, wall_time(), std::move(error)};
}

void to_json(Json& j, const TagValue& v) {
  j = Json::object();
  j["value"] = to_json(v.value);
  j["quality"] = std::string(to_string(v.quality));
  j["timestamp"] = v.timestamp;
  j["error"] = v.error ? Json(*v.error) : Json(nullptr);
}

void DriverStats::record_ok(double elapsed_ms) {
  requests += 1;
  last_ok_at = wall_time();
  // The first-sample test counts failures too, as the status pages have
  // always shown it: a success after a failure is blended with the 0.0 start.
  if (requests == 1) {
    avg_response_ms = elapsed_ms;
  } else {
    avg_response_ms = 0.2 * elapsed_ms + 0.8 * avg_response_ms;
  }
}

void DriverStats::record_error(std::string msg, bool timeout) {
  requests += 1;
  errors += 1;
  if (timeout) timeouts += 1;
  last_error = std::move(msg);
  last_error_at = wall_time();
}

Json DriverStats::to_dict() const {
  auto opt = [](const auto& o) -> Json { return o ? Json(*o) : Json(nullptr); };
  Json j = Json::object();
  j["requests"] = requests;
  j["errors"] = errors;
  j["timeouts"] = timeouts;
  j["last_error"] = opt(last_error);
  j["last_error_at"] = opt(last_error_at);
  j["last_ok_at"] = opt(last_ok_at);
  j["avg_response_ms"] = text::round_half_even(avg_response_ms, 2);
  return j;
}

DriverError::DriverError(std::string message) : Error("driver_error", std::move(message)) {}

double f32(double v) {
  // Not a 32-bit real: nothing to clean.
  if (!std::isfinite(v) || std::fabs(v) > std::numeric_limits<float>::max()) return v;
  // The shortest text that reads back to the same 32-bit value: 12.3f shows
  // as 12.3 and 16777216 stays 16777216, where a fixed count of 7 digits
  // would change the value.
  const std::string text = text::float32_to_text(static_cast<float>(v));
  double out = v;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

Value f32(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return f32(*d);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return f32(static_cast<double>(*i));
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (auto d = text::parse_float(*s)) return f32(*d);
  }
  return v;
}

}  // namespace ox::drivers
