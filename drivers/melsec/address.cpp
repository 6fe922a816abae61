#include "drivers/melsec/address.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "drivers/base.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"

namespace ox::drivers::melsec {

namespace {

constexpr std::array<std::string_view, 2> FAMILY_FX{"iQ-F", "FX3"};
constexpr std::array<std::string_view, 2> OCTAL_FX{"X", "Y"};
constexpr std::array<std::string_view, 4> HEX_FX{"B", "W", "SB", "SW"};
constexpr std::array<std::string_view, 8> HEX_QL{"X", "Y", "B", "W", "SB", "SW", "DX", "DY"};

struct TypeAlias {
  std::string_view alias;
  std::string_view type;
};

constexpr std::array<TypeAlias, 18> TYPE_ALIASES{{
    {"bool", "Bool"},     {"bit", "Bool"},      {"int", "Int16"},     {"int16", "Int16"},
    {"word", "UInt16"},   {"uint16", "UInt16"}, {"dint", "Int32"},    {"int32", "Int32"},
    {"dword", "UInt32"},  {"uint32", "UInt32"}, {"real", "Float"},    {"float", "Float"},
    {"float32", "Float"}, {"lreal", "Double"},  {"double", "Double"}, {"float64", "Double"},
    {"string", "String"}, {"texto", "String"},
}};

template <std::size_t N>
bool member_of(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

int digit_value(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

std::string_view alias_of(std::string_view prefix) {
  for (const auto& a : ALIASES)
    if (a.written == prefix) return a.device;
  return prefix;
}

// The text of a user value the way the variable record's readers take it:
// absent, null, false, 0 and "" are empty; numbers in decimal form.
std::string value_text(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "";
  if (v.is_number()) {
    if (v.is_number_float() ? v.get<double>() == 0.0 : json::py_str(v) == "0") return "";
    return json::py_str(v);
  }
  return json::py_str(v);
}

// Every white-space character removed, the rest in upper case.
std::string normalise(std::string_view raw) {
  std::string kept;
  kept.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    char32_t cp = 0;
    const std::size_t n = text::decode_utf8(raw, i, cp);
    if (n == 0) {
      kept.push_back(raw[i]);
      ++i;
      continue;
    }
    if (!text::is_space(cp)) kept.append(raw.substr(i, n));
    i += n;
  }
  return text::upper(kept);
}

std::string_view base_name(int base) {
  return base == 8 ? "octal (0 a 7)" : base == 16 ? "hexadecimal" : "decimal";
}

std::string keys_1e_sorted() {
  std::vector<std::string_view> keys;
  for (const auto& r : DEVICES_1E) keys.push_back(r.letters);
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (auto k : keys) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

}  // namespace

bool is_type(std::string_view name) {
  return std::any_of(TYPES.begin(), TYPES.end(), [&](const TypeRow& t) { return t.name == name; });
}

bool McAddress::bit_device() const {
  const auto* r = find_device(device);
  return r != nullptr && r->bit;
}

std::uint8_t McAddress::code() const {
  const auto* r = find_device(device);
  return r != nullptr ? r->code : 0;
}

SplitAddress _split(const std::string& s) {
  for (std::size_t n : {3u, 2u, 1u}) {
    const std::string_view prefix = std::string_view(s).substr(0, n);
    const std::string_view device = alias_of(prefix);
    if (find_device(device) == nullptr || s.size() <= n) continue;
    const std::string_view rest = std::string_view(s).substr(n);
    const std::size_t dot = rest.find('.');
    const std::string_view digits = rest.substr(0, dot);
    const std::string_view bit = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), hex_char)) continue;
    if (bit.size() > 1 || (bit.size() == 1 && !hex_char(bit[0]))) continue;
    SplitAddress out{std::string(device), std::string(digits), std::nullopt};
    if (!bit.empty()) out.bit = bit[0];
    return out;
  }
  throw DriverError("endereço Mitsubishi inválido " + text::py_repr(s) +
                    " (ex.: D100, M10, X1F, W1A, ZR1000, TN0, D100.3)");
}

int base_of(std::string_view device, std::string_view family) {
  if (member_of(FAMILY_FX, family)) {
    if (member_of(OCTAL_FX, device)) return 8;
    return member_of(HEX_FX, device) ? 16 : 10;
  }
  return member_of(HEX_QL, device) ? 16 : 10;
}

std::string fmt_number(std::string_view device, std::uint64_t number, std::string_view family) {
  const int base = base_of(device, family);
  if (number == 0) return "0";
  std::string out;
  while (number > 0) {
    out.push_back("0123456789ABCDEF"[number % static_cast<unsigned>(base)]);
    number /= static_cast<unsigned>(base);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

McAddress parse_address(std::string_view raw, std::string_view family) {
  const std::string s = normalise(raw);
  if (s.empty()) throw DriverError("informe o endereço (ex.: D100, M10, X1F, ZR1000, D100.3)");
  const SplitAddress parts = _split(s);
  const int base = base_of(parts.device, family);
  // Saturates instead of overflowing: a 30-digit number is simply too large.
  std::uint64_t number = 0;
  for (char c : parts.digits) {
    const int d = digit_value(c);
    if (d >= base)
      throw DriverError("endereço " + text::py_repr(s) + ": no " + std::string(family) +
                        " o número de " + parts.device + " é " + std::string(base_name(base)));
    number = std::min<std::uint64_t>(number * static_cast<unsigned>(base) + static_cast<unsigned>(d),
                                     std::uint64_t{MAX_NUMBER} + 1);
  }
  if (number > MAX_NUMBER)
    throw DriverError("endereço " + text::py_repr(s) + ": número acima do limite do protocolo");
  McAddress a;
  a.device = parts.device;
  a.number = static_cast<std::uint32_t>(number);
  if (parts.bit) a.bit = digit_value(*parts.bit);
  if (a.bit && a.bit_device())
    throw DriverError("endereço " + text::py_repr(s) +
                      ": bit de palavra (.n) só em dispositivo de palavra (D, W, R, ZR, SD...)");
  if (family == "FX3" && !code_1e(a.device))
    throw DriverError("endereço " + text::py_repr(s) + ": o frame 1E (FX3) não tem o dispositivo " +
                      a.device + " (use " + keys_1e_sorted() + ")");
  a.text = a.device + fmt_number(a.device, a.number, family);
  if (parts.bit) a.text += std::string(".") + *parts.bit;
  return a;
}

McAddress parse_address(const Json& text, std::string_view family) {
  return parse_address(std::string_view(value_text(text)), family);
}

std::string normalize_type(const Json& t, bool bit_device) {
  const std::string raw = value_text(t);
  const std::string trimmed = text::strip(raw);
  if (trimmed.empty()) return bit_device ? "Bool" : "Int16";
  std::string candidate = trimmed;
  const std::string low = text::lower(trimmed);
  for (const auto& a : TYPE_ALIASES)
    if (a.alias == low) candidate = a.type;
  if (is_type(candidate)) return candidate;
  const std::string shown = t.is_number() ? json::py_str(t) : text::py_repr(raw);
  throw DriverError("tipo " + shown + " inválido (Bool, Int16, UInt16, Int32, UInt32, Float, Double, String)");
}

void check_type(const McAddress& a, std::string_view mc_type, std::int64_t length) {
  if (a.bit_device() && mc_type != "Bool")
    throw DriverError(a.text + ": " + a.device + " é dispositivo de bit: use o tipo Bool (uma variável por bit)");
  if (a.bit && mc_type != "Bool") throw DriverError(a.text + ": bit de palavra é sempre Bool");
  if (mc_type == "String" && (length < 1 || length > MAX_STRING))
    throw DriverError(a.text + ": String precisa do tamanho em caracteres (1 a 1920)");
  if (mc_type == "Bool" && !a.bit_device() && !a.bit)
    throw DriverError(a.text + ": Bool num dispositivo de palavra precisa do bit (ex.: " + a.text + ".0)");
}

int words_of(std::string_view mc_type, std::int64_t length) {
  if (mc_type == "String") {
    const std::int64_t n = std::clamp<std::int64_t>(length, 0, std::int64_t{1} << 40);
    return static_cast<int>(std::clamp<std::int64_t>((n + 1) / 2, 1, 1 << 30));
  }
  for (const auto& t : TYPES)
    if (t.name == mc_type) return std::max(1, t.words);
  return 1;
}

std::string_view datatype_of(std::string_view mc_type) {
  if (mc_type == "Bool") return "Bool";
  if (mc_type == "Float" || mc_type == "Double") return "Float";
  if (mc_type == "String") return "String";
  return "Int";
}

}  // namespace ox::drivers::melsec
