// Writes: the value converted to the type and range that the controller's
// tag list gives for the tag, then one request on the wire.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "drivers/ethernetip/driver.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox::drivers::ethernetip {

namespace {

using Int128 = __int128;

struct IntRange {
  std::string_view type;
  Int128 low;
  Int128 high;
};

constexpr Int128 WR_LINT_MIN = -(static_cast<Int128>(1) << 63);
constexpr Int128 WR_LINT_MAX = (static_cast<Int128>(1) << 63) - 1;
constexpr Int128 WR_ULINT_MAX = (static_cast<Int128>(1) << 64) - 1;

constexpr std::array<IntRange, 10> INT_RANGES{{
    {"SINT", -128, 127},
    {"INT", -32768, 32767},
    {"DINT", -2147483648LL, 2147483647LL},
    {"LINT", WR_LINT_MIN, WR_LINT_MAX},
    {"USINT", 0, 255},
    {"UINT", 0, 65535},
    {"UDINT", 0, 4294967295LL},
    {"ULINT", 0, WR_ULINT_MAX},
    {"BYTE", 0, 255},
    {"WORD", 0, 65535},
}};

const IntRange* wr_range(std::string_view type) {
  for (const auto& r : INT_RANGES)
    if (r.type == type) return &r;
  return nullptr;
}

std::string wr_int_text(Int128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  // The magnitude of the lowest 128-bit value does not fit; ours never gets there.
  unsigned __int128 m = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string s;
  while (m > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  return neg ? "-" + s : s;
}

bool wr_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value as a real the way a float() conversion takes it.
std::optional<double> wr_real(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return text::parse_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

log::Logger& wr_log() {
  static log::Logger& l = log::get("orvantix.drivers.ethernetip");
  return l;
}

}  // namespace

std::string value_repr(const Json& v) {
  if (v.is_string()) return text::py_repr(v.get_ref<const std::string&>());
  if (v.is_number_float()) return text::float_to_text(v.get<double>());
  return json::py_str(v);
}

Json EipDriver::coerce(const std::string& tag, const Json& value) const {
  auto [base, members] = split_tag(tag);
  const bool bit = !members.empty() && wr_digits(members.back());
  const std::string looked = bit ? tag.substr(0, tag.rfind('.')) : tag;
  std::optional<Json> def;
  try {
    if (plc_) def = plc_->tag_definition(looked);
  } catch (const std::exception&) {
    def.reset();
  }
  if (!def || def->is_null() || def->empty()) throw DriverError(tag_error(tag, "doesn't exist"));
  const std::string dtn = def->contains("data_type_name") && (*def)["data_type_name"].is_string()
                              ? (*def)["data_type_name"].get<std::string>()
                              : std::string();
  if (bit) {
    const IntRange* r = wr_range(dtn);
    if (r == nullptr) throw DriverError("'" + tag + "': bit só em tag inteira (SINT, INT, DINT, LINT)");
    // A bit beyond the integer's width would be masked away by the
    // controller and the write taken for done.
    const unsigned long n = std::stoul(members.back().substr(0, 3));
    const unsigned width = r->type == "SINT" || r->type == "USINT" || r->type == "BYTE"   ? 8
                           : r->type == "INT" || r->type == "UINT" || r->type == "WORD"   ? 16
                           : r->type == "DINT" || r->type == "UDINT"                      ? 32
                                                                                          : 64;
    if (members.back().size() > 3 || n >= width)
      throw DriverError(fmt::format("'{}': bit de 0 a {} no {}", tag, width - 1, r->type));
  } else if (auto whole = whole_array(tag)) {
    std::string m = *whole;
    const std::string from = "escolha uma posição";
    if (auto at = m.find(from); at != std::string::npos) m.replace(at, from.size(), "escreva numa posição");
    throw DriverError(m);
  }
  const Json dt = def->contains("data_type") ? (*def)["data_type"] : Json();
  std::string type = dtn;
  Json max_len;
  if (dt.is_object() && dt.contains("string") && text::truthy(dt["string"])) {
    type = "STRING";
    max_len = dt["string"];
  }
  if (bit || type == "BOOL" || type == "DWORD") {
    if (value.is_string()) {
      const std::string w = text::lower(text::strip(value.get_ref<const std::string&>()));
      for (const char* t : {"1", "true", "on", "sim", "ligado", "verdadeiro"})
        if (w == t) return true;
      return false;
    }
    return text::truthy(value);
  }
  if (type == "STRING") {
    const std::string s = value.is_null() ? std::string() : json::py_str(value);
    const std::size_t max = max_len.is_number_integer() && max_len.get<std::int64_t>() > 0
                                ? static_cast<std::size_t>(max_len.get<std::int64_t>())
                                : 82;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size();) {
      char32_t cp = 0;
      const std::size_t len = text::decode_utf8(s, i, cp);
      if (len == 0 || cp > 0xFF) throw DriverError("a STRING do Logix só aceita caracteres do alfabeto latino (Latin-1)");
      i += len;
      ++chars;
    }
    if (chars > max)
      throw DriverError(fmt::format("texto com {} caracteres: a STRING '{}' aceita até {}", chars, tag, max));
    return s;
  }
  if (type == "REAL" || type == "LREAL") {
    const auto d = wr_real(value);
    if (!d) throw DriverError("valor inválido para " + type + ": " + value_repr(value));
    return *d;
  }
  if (const IntRange* r = wr_range(type)) {
    const bool exact = value.is_boolean() || value.is_number_integer();
    const auto d = wr_real(value);
    if (!d) throw DriverError("valor inválido para " + type + ": " + value_repr(value));
    if (!exact && (!std::isfinite(*d) || std::trunc(*d) != *d))
      throw DriverError(type + " só aceita número inteiro (recebido " + value_repr(value) + ")");
    Int128 n = 0;
    std::string shown;
    if (value.is_boolean()) {
      n = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_unsigned()) {
      n = static_cast<Int128>(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
      n = static_cast<Int128>(value.get<std::int64_t>());
    } else if (std::fabs(*d) < 1e38) {
      n = static_cast<Int128>(*d);
    } else {
      // Far beyond every limit: shown whole, refused by range.
      throw DriverError(fmt::format("{:.0f} fora da faixa do {} ({} a {})", *d, type, wr_int_text(r->low),
                                    wr_int_text(r->high)));
    }
    if (n < r->low || n > r->high)
      throw DriverError(fmt::format("{} fora da faixa do {} ({} a {})", wr_int_text(n), type, wr_int_text(r->low),
                                    wr_int_text(r->high)));
    if (n > WR_LINT_MAX) return static_cast<std::uint64_t>(n);
    return static_cast<std::int64_t>(n);
  }
  const std::string tag_type = def->contains("tag_type") ? json::py_str((*def)["tag_type"]) : std::string();
  if (dt.is_object() || tag_type == "struct")
    throw DriverError("'" + tag + "' é uma estrutura (" + type + "): escreva num membro, ex.: " + tag + ".Membro");
  throw DriverError("tipo " + type + " da tag '" + tag + "' não suportado para escrita");
}

asio::awaitable<void> EipDriver::write(DriverTagPtr tag, Value value) {
  if (!cfg.enabled) throw DriverError("Dispositivo desabilitado");
  // A stopped driver keeps no connection: a write would open one that
  // nothing closes.
  if (!running_) throw DriverError("Driver parado");
  const auto* et = dynamic_cast<const EipTag*>(tag.get());
  if (et == nullptr) throw DriverError(tag->path + ": variável não é de um dispositivo EtherNet/IP");
  Json converted;
  {
    auto guard = co_await lock_.lock();
    try {
      co_await ensure_connected();
    } catch (const CommError& e) {
      throw DriverError(et->path + ": " + e.what());
    }
    converted = coerce(et->tag, drivers::to_json(value));
    const auto t0 = std::chrono::steady_clock::now();
    TagResult r;
    std::optional<std::string> lost;
    try {
      r = co_await plc_->write_tag_value(et->tag, converted);
    } catch (const CipCommError& e) {
      lost = lost_msg(e);
    } catch (const CipError& e) {
      stats.record_error("escrita " + et->tag + ": " + e.what(), false);
      throw DriverError(et->path + ": " + e.what());
    }
    if (lost) {
      co_await drop(*lost);
      throw DriverError(et->path + ": " + stats.last_error.value_or(*lost));
    }
    if (r.error && !r.error->empty()) {
      const std::string m = "o CLP recusou a escrita em '" + et->tag + "': " + *r.error;
      stats.record_error(m, false);
      throw DriverError(et->path + ": " + m);
    }
    stats.record_ok(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  wr_log().info("{}: escrita {} ({}) = {}", name, et->path, et->tag, value_repr(converted));
}

}  // namespace ox::drivers::ethernetip
