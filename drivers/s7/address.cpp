#include "drivers/s7/address.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "drivers/base.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"

namespace ox::drivers::s7 {

namespace {

// A run of decimal digits as typed. Digits are ASCII only: the letters
// around them are ASCII too, and a controller address never needs others.
struct Digits {
  std::string_view raw;    // as written, leading zeros kept
  std::int64_t value = 0;  // saturated far above every limit
  std::string decimal() const {
    std::size_t i = 0;
    while (i + 1 < raw.size() && raw[i] == '0') ++i;
    return std::string(raw.substr(i));
  }
};

constexpr std::int64_t SATURATED = 1'000'000'000'000LL;

bool take_digits(std::string_view s, std::size_t& i, Digits& out) {
  const std::size_t b = i;
  std::int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = std::min(SATURATED, v * 10 + (s[i] - '0'));
    ++i;
  }
  if (i == b) return false;
  out.raw = s.substr(b, i - b);
  out.value = v;
  return true;
}

// "<digits>" then optionally ".<digits>", up to the end of the text.
bool take_tail(std::string_view s, std::size_t i, Digits& byte, std::optional<Digits>& suffix) {
  if (!take_digits(s, i, byte)) return false;
  suffix.reset();
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  ++i;
  Digits d;
  if (!take_digits(s, i, d) || i != s.size()) return false;
  suffix = d;
  return true;
}

std::optional<Size> size_letter(char c) {
  switch (c) {
    case 'X':
      return Size::X;
    case 'B':
      return Size::B;
    case 'W':
      return Size::W;
    case 'D':
      return Size::D;
    default:
      return std::nullopt;
  }
}

struct Match {
  std::optional<Size> size;
  Digits byte;
  std::optional<Digits> suffix;
  Digits db;        // DB form
  char letter = 0;  // area form, as written
};

// ^VM?(X|B|W|D)?(\d+)(?:\.(\d+))?$
bool match_v(std::string_view s, Match& m) {
  if (s.empty() || s[0] != 'V') return false;
  std::size_t i = 1;
  if (i < s.size() && s[i] == 'M') ++i;
  if (i < s.size()) {
    if (auto z = size_letter(s[i])) {
      if (take_tail(s, i + 1, m.byte, m.suffix)) {
        m.size = z;
        return true;
      }
    }
  }
  m.size.reset();
  return take_tail(s, i, m.byte, m.suffix);
}

// ^DB(\d+)\.(?:DB)?(X|B|W|D|STRING|S)(\d+)(?:\.(\d+))?$
bool match_db(std::string_view s, Match& m) {
  if (!s.starts_with("DB")) return false;
  std::size_t i = 2;
  if (!take_digits(s, i, m.db) || i >= s.size() || s[i] != '.') return false;
  ++i;
  static constexpr std::pair<std::string_view, Size> sizes[] = {
      {"X", Size::X}, {"B", Size::B},           {"W", Size::W},
      {"D", Size::D}, {"STRING", Size::STRING}, {"S", Size::STRING}};
  for (const std::size_t from : {i + 2, i}) {
    if (from == i + 2 && s.substr(i, 2) != "DB") continue;
    for (const auto& [word, z] : sizes) {
      if (s.substr(from, word.size()) != word) continue;
      if (take_tail(s, from + word.size(), m.byte, m.suffix)) {
        m.size = z;
        return true;
      }
    }
  }
  return false;
}

// ^(M|I|E|Q|A)(X|B|W|D)?(\d+)(?:\.(\d+))?$
bool match_area(std::string_view s, Match& m) {
  if (s.empty() || std::string_view("MIEQA").find(s[0]) == std::string_view::npos) return false;
  m.letter = s[0];
  if (s.size() > 1) {
    if (auto z = size_letter(s[1])) {
      if (take_tail(s, 2, m.byte, m.suffix)) {
        m.size = z;
        return true;
      }
    }
  }
  m.size.reset();
  return take_tail(s, 1, m.byte, m.suffix);
}

Area area_of(char letter) {
  switch (letter) {
    case 'M':
      return Area::M;
    case 'I':
    case 'E':
      return Area::I;
    default:
      return Area::Q;
  }
}

std::string clean(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    char32_t cp = 0;
    std::size_t n = text::decode_utf8(raw, i, cp);
    if (n == 0) {
      out += raw[i];
      ++i;
      continue;
    }
    if (!text::is_space(cp)) out.append(raw.substr(i, n));
    i += n;
  }
  return text::upper(out);
}

[[noreturn]] void fail(std::string msg) { throw DriverError(std::move(msg)); }

}  // namespace

std::string_view value(Area a) {
  switch (a) {
    case Area::DB:
      return "DB";
    case Area::M:
      return "M";
    case Area::I:
      return "I";
    case Area::Q:
      return "Q";
  }
  return "DB";
}

std::string_view label(Area a) {
  switch (a) {
    case Area::DB:
      return "DB";
    case Area::M:
      return "marcadores (M)";
    case Area::I:
      return "entradas (I)";
    case Area::Q:
      return "saídas (Q)";
  }
  return "DB";
}

std::string_view to_string(Size s) {
  switch (s) {
    case Size::X:
      return "X";
    case Size::B:
      return "B";
    case Size::W:
      return "W";
    case Size::D:
      return "D";
    case Size::STRING:
      return "STRING";
  }
  return "B";
}

int S7Address::nbytes() const {
  switch (size) {
    case Size::X:
    case Size::B:
      return 1;
    case Size::W:
      return 2;
    case Size::D:
      return 4;
    case Size::STRING:
      return str_len + 2;
  }
  return 1;
}

std::string S7Address::text() const {
  if (v) {
    if (size == Size::X) return fmt::format("V{}.{}", start, bit.value_or(0));
    return fmt::format("V{}{}", to_string(size), start);
  }
  if (area == Area::DB) {
    if (size == Size::STRING) return fmt::format("DB{}.STRING{}.{}", db, start, str_len);
    if (size == Size::X) return fmt::format("DB{}.DBX{}.{}", db, start, bit.value_or(0));
    return fmt::format("DB{}.DB{}{}", db, to_string(size), start);
  }
  if (size == Size::X) return fmt::format("{}{}.{}", value(area), start, bit.value_or(0));
  return fmt::format("{}{}{}", value(area), to_string(size), start);
}

S7Address parse_address_of(const Json& text) {
  if (text.is_null()) return parse_address(std::string_view());
  if (text.is_string()) return parse_address(std::string_view(text.get_ref<const std::string&>()));
  return parse_address(std::string_view(json::py_str(text)));
}

S7Address parse_address(std::string_view raw) {
  const std::string s = clean(raw);
  const std::string q = text::py_repr(raw);
  if (s.empty()) fail(fmt::format("informe o endereço S7 (ex.: {})", EXAMPLES));

  Match m;
  if (match_v(s, m)) {
    const Size z = m.size.value_or(m.suffix ? Size::X : Size::B);
    const std::string start = m.byte.decimal();
    if (m.byte.value > MAX_BYTE)
      fail(fmt::format("endereço S7 inválido {}: byte acima de {}", q, MAX_BYTE));
    S7Address a{Area::DB, 1, static_cast<int>(m.byte.value), z, std::nullopt, 0, true};
    if (z == Size::X) {
      if (!m.suffix || m.suffix->value > 7)
        fail(fmt::format("endereço V inválido {}: informe o bit de 0 a 7 (ex.: V{}.0)", q, start));
      a.bit = static_cast<int>(m.suffix->value);
      return a;
    }
    if (m.suffix) fail(fmt::format("endereço V inválido {}: bit só em V{}.n", q, start));
    return a;
  }

  S7Address a;
  if (match_db(s, m)) {
    a.area = Area::DB;
    if (m.db.value < 1 || m.db.value > MAX_DB)
      fail(fmt::format("endereço S7 inválido {}: número do DB deve ser de 1 a {}", q, MAX_DB));
    a.db = static_cast<int>(m.db.value);
  } else if (match_area(s, m)) {
    a.area = area_of(m.letter);
    a.db = 0;
    if (!m.size) {
      if (!m.suffix) {
        const std::string st = m.byte.decimal();
        fail(
            fmt::format("endereço S7 inválido {}: falta o bit (ex.: {L}{s}.0) ou o tamanho "
                        "({L}B{s}, {L}W{s}, {L}D{s})",
                        q, fmt::arg("L", m.letter), fmt::arg("s", st)));
      }
      m.size = Size::X;
    }
  } else {
    fail(fmt::format("endereço S7 inválido {} (ex.: {})", q, EXAMPLES));
  }
  const std::string start = m.byte.decimal();
  if (m.byte.value > MAX_BYTE)
    fail(fmt::format("endereço S7 inválido {}: byte acima de {}", q, MAX_BYTE));
  a.start = static_cast<int>(m.byte.value);
  a.size = *m.size;
  if (a.size == Size::X) {
    if (!m.suffix)
      fail(fmt::format("endereço S7 inválido {}: informe o bit (0 a 7), ex.: {}.0", q, s));
    if (m.suffix->value > 7) fail(fmt::format("endereço S7 inválido {}: o bit vai de 0 a 7", q));
    a.bit = static_cast<int>(m.suffix->value);
    return a;
  }
  if (a.size == Size::STRING) {
    if (!m.suffix)
      fail(fmt::format(
          "endereço S7 inválido {}: informe o tamanho da String (ex.: DB1.STRING{}.20)", q, start));
    if (m.suffix->value < 1 || m.suffix->value > MAX_STRING)
      fail(
          fmt::format("endereço S7 inválido {}: a String tem de 1 a {} caracteres", q, MAX_STRING));
    a.str_len = static_cast<int>(m.suffix->value);
    return a;
  }
  if (m.suffix) {
    const std::string example = a.area == Area::DB
                                    ? fmt::format("DB{}.DBX{}.{}", a.db, start, m.suffix->raw)
                                    : fmt::format("{}{}.{}", value(a.area), start, m.suffix->raw);
    fail(
        fmt::format("endereço S7 inválido {}: bit só em endereço de bit (X), ex.: {}", q, example));
  }
  return a;
}

// ---- data types -------------------------------------------------------------

std::string_view default_type(Size s) {
  switch (s) {
    case Size::X:
      return "Bool";
    case Size::B:
      return "Byte";
    case Size::W:
      return "Int";
    case Size::D:
      return "Real";
    case Size::STRING:
      return "String";
  }
  return "Byte";
}

std::string_view size_name(Size s) {
  switch (s) {
    case Size::X:
      return "bit (X)";
    case Size::B:
      return "byte (B)";
    case Size::W:
      return "palavra (W)";
    case Size::D:
      return "palavra dupla (D)";
    case Size::STRING:
      return "String";
  }
  return "byte (B)";
}

const TypeInfo* find_type(std::string_view canonical) {
  for (const auto& t : TYPES)
    if (t.name == canonical) return &t;
  return nullptr;
}

namespace {
std::string normalize_type_text(std::string_view given, const S7Address& addr);
}

std::string normalize_type(const Json& s7_type, const S7Address& addr) {
  if (!text::truthy(s7_type)) return normalize_type_text(std::string_view(), addr);
  if (s7_type.is_string()) return normalize_type_text(s7_type.get_ref<const std::string&>(), addr);
  return normalize_type_text(json::py_str(s7_type), addr);
}

namespace {
std::string normalize_type_text(std::string_view given, const S7Address& addr) {
  const std::string t = text::strip(given);
  if (t.empty()) return std::string(default_type(addr.size));
  const std::string folded = text::lower(t);
  const TypeInfo* row = nullptr;
  for (const auto& r : TYPES) {
    if (text::lower(r.name) == folded) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) {
    std::string names;
    for (const auto n : S7_TYPES) names += (names.empty() ? "" : ", ") + std::string(n);
    throw DriverError(fmt::format("tipo S7 inválido {} (use {})", text::py_repr(t), names));
  }
  if (row->size != addr.size) {
    std::string fit;
    for (const auto& r : TYPES)
      if (r.size == addr.size) fit += std::string(r.name) + ", ";
    throw DriverError(fmt::format("{}: o tipo {} não cabe em {} (use {}ou troque o endereço)",
                                  addr.text(), row->name, size_name(addr.size), fit));
  }
  return std::string(row->name);
}
}  // namespace

std::string_view orvantix_type(std::string_view s7_type) {
  if (s7_type == "Bool") return "Bool";
  if (s7_type == "Real") return "Float";
  if (s7_type == "String") return "String";
  return "Int";
}

}  // namespace ox::drivers::s7
