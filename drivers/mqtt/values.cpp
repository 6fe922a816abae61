#include "drivers/mqtt/values.hpp"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "drivers/mqtt/packet.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"

namespace ox::drivers::mqtt {

namespace {

std::optional<double> float_of_text(std::string s) {
  for (char& c : s)
    if (c == ',') c = '.';
  return text::parse_float(s);
}

std::string shown40(std::string_view s) { return text::py_repr(text::cut_chars(s, 40)); }

Value json_scalar(const Json& j) {
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number_integer() || j.is_number_unsigned()) {
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return j.get<double>();
    return j.get<std::int64_t>();
  }
  if (j.is_number_float()) return j.get<double>();
  return j.get<std::string>();
}

}  // namespace

std::string payload_text(std::string_view payload) { return text::strip(utf8_replace(payload)); }

Value parse_scalar(std::string_view in, std::string_view datatype) {
  const std::string s = text::strip(in);
  if (datatype == "String") {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
      try {
        Json j = json::parse(s);
        if (j.is_string()) return j.get<std::string>();
      } catch (const std::exception&) {
      }
    }
    return s;
  }
  const std::string low = text::lower(s);
  if (datatype == "Bool") {
    if (auto b = text::parse_bool_word(low, {"1", "true", "on", "sim", "yes", "ligado", "verdadeiro"},
                                       {"0", "false", "off", "nao", "não", "no", "desligado", "falso"}))
      return *b;
    if (auto x = float_of_text(low)) return *x != 0.0;
    throw ValueRefused("valor booleano inválido: " + shown40(s));
  }
  if (!s.empty() && (s[0] == '{' || s[0] == '['))
    throw ValueRefused("a mensagem é um JSON: informe o campo JSON na variável");
  if (low == "true" || low == "false") return low == "true";
  auto x = float_of_text(s);
  if (x && datatype == "Float") return *x;
  if (!x || !std::isfinite(*x) || std::fabs(*x) >= 9.2e18)
    throw ValueRefused("valor numérico inválido: " + shown40(s));
  return static_cast<std::int64_t>(std::trunc(*x));
}

Value extract(std::string_view payload, const JsonPath& path, std::string_view datatype) {
  const std::string t = payload_text(payload);
  if (path.empty()) return parse_scalar(t, datatype);
  Json doc;
  try {
    // Bounded nesting: a peer cannot make the reader recurse without end.
    doc = json::parse(t);
  } catch (const std::exception&) {
    throw ValueRefused("a mensagem não é um JSON válido");
  }
  const Json* cur = &doc;
  JsonPath walked;
  for (const auto& p : path) {
    walked.push_back(p);
    if (const auto* idx = std::get_if<std::int64_t>(&p)) {
      if (!cur->is_array() || *idx >= static_cast<std::int64_t>(cur->size()))
        throw ValueRefused("posição " + path_text(walked) + " não existe no JSON");
      cur = &(*cur)[static_cast<std::size_t>(*idx)];
    } else {
      const auto& name = std::get<std::string>(p);
      if (!cur->is_object() || !cur->contains(name))
        throw ValueRefused("campo " + path_text(walked) + " não existe no JSON");
      cur = &(*cur)[name];
    }
  }
  if (cur->is_object() || cur->is_array())
    throw ValueRefused(path_text(walked) + " é um objeto/lista JSON, não um valor");
  if (cur->is_null()) throw ValueRefused(path_text(walked) + " é null no JSON");
  if (cur->is_string() && datatype != "String") return parse_scalar(cur->get<std::string>(), datatype);
  return json_scalar(*cur);
}

std::string write_payload(const Value& value, std::string_view datatype) {
  if (datatype == "Bool") {
    // A text written to a boolean variable is read by its words: the text
    // "false" must publish false, not the truth of a non-empty text.
    if (const auto* s = std::get_if<std::string>(&value)) {
      auto v = parse_scalar(*s, "Bool");
      return std::get<bool>(v) ? "true" : "false";
    }
  }
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "null";
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<T, double>) return text::float_to_text(v);
        else return v;
      },
      value);
}

}  // namespace ox::drivers::mqtt
