#include "orvantix/http/model.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "orvantix/http/errors.hpp"
#include "orvantix/http/url.hpp"
#include "orvantix/base/json.hpp"

namespace ox::http {

struct Model::Impl {
  std::string name;
  bool free_object = false;
  std::vector<Field> fields;
};

// --- FieldType ---------------------------------------------------------------

#define OX_FIELD_FACTORY(fn, k) \
  FieldType FieldType::fn() {   \
    FieldType t;                \
    t.kind_ = Kind::k;          \
    return t;                   \
  }
OX_FIELD_FACTORY(any, any)
OX_FIELD_FACTORY(string, string)
OX_FIELD_FACTORY(integer, integer)
OX_FIELD_FACTORY(number, number)
OX_FIELD_FACTORY(boolean, boolean)
OX_FIELD_FACTORY(object, object)
OX_FIELD_FACTORY(array, array)
#undef OX_FIELD_FACTORY

FieldType FieldType::list_of(const FieldType& item) {
  FieldType t;
  t.kind_ = Kind::array;
  t.item_ = std::make_shared<const FieldType>(item);
  return t;
}

FieldType FieldType::of(const Model& model) {
  FieldType t;
  t.kind_ = Kind::model;
  t.model_ = std::make_shared<const Model>(model);
  return t;
}

FieldType FieldType::or_null() const {
  FieldType t = *this;
  t.nullable_ = true;
  return t;
}

// --- coercion ------------------------------------------------------------------

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}



std::optional<double> number_from_text(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<bool> bool_from_text(std::string_view s) {
  std::string w;
  for (char c : trim(s)) w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (const char* t : {"true", "1", "yes", "on", "t", "y"})
    if (w == t) return true;
  for (const char* f : {"false", "0", "no", "off", "f", "n"})
    if (w == f) return false;
  return std::nullopt;
}

// An input value safe to echo back in the problem list.
Json echo(const Json& v) {
  if (v.is_string()) return valid_utf8(v.get_ref<const std::string&>());
  return v;
}

class Validator {
 public:
  Json problems = Json::array();

  void add(std::string_view type, const Json& loc, std::string_view msg, const Json& input) {
    problems.push_back(ValidationError::problem(type, loc, msg, echo(input)));
  }

  static Json at(const Json& loc, const Json& key) {
    Json l = loc;
    l.push_back(key);
    return l;
  }

  Json model(const Model& m, const Json& input, const Json& loc) {
    if (!input.is_object()) {
      add("model_attributes_type", loc, "Input should be a valid dictionary or object to extract fields from", input);
      return nullptr;
    }
    if (m.is_free_object()) return input;
    Json out = Json::object();
    for (const auto& f : m.fields()) {
      auto it = input.find(f.name);
      if (it == input.end()) {
        if (f.required) {
          add("missing", at(loc, f.name), "Field required", input);
        } else {
          out[f.name] = f.default_value ? *f.default_value : Json(nullptr);
        }
        continue;
      }
      out[f.name] = value(f.type, *it, at(loc, f.name));
    }
    return out;
  }

  Json value(const FieldType& t, const Json& v, const Json& loc) {
    using K = FieldType::Kind;
    if (v.is_null() && (t.nullable() || t.kind() == K::any)) return nullptr;
    switch (t.kind()) {
      case K::any:
        return v;
      case K::string:
        if (v.is_string()) return v;
        add("string_type", loc, "Input should be a valid string", v);
        return nullptr;
      case K::integer:
        return integer(v, loc);
      case K::number:
        return number(v, loc);
      case K::boolean:
        return boolean(v, loc);
      case K::object:
        if (v.is_object()) return v;
        add("dict_type", loc, "Input should be a valid dictionary", v);
        return nullptr;
      case K::array: {
        if (!v.is_array()) {
          add("list_type", loc, "Input should be a valid list", v);
          return nullptr;
        }
        if (!t.item()) return v;
        Json out = Json::array();
        std::size_t i = 0;
        for (const auto& item : v) out.push_back(value(*t.item(), item, at(loc, i++)));
        return out;
      }
      case K::model:
        if (!v.is_object()) {
          add("model_type", loc, "Input should be a valid dictionary or instance of " + t.model()->name(), v);
          return nullptr;
        }
        return model(*t.model(), v, loc);
    }
    return nullptr;
  }

  Json integer(const Json& v, const Json& loc) {
    if (v.is_number_integer()) {
      if (v.is_number_unsigned() &&
          v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        add("int_parsing", loc, "Input should be a valid integer, unable to parse string as an integer", v);
        return nullptr;
      }
      return v.get<std::int64_t>();
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_float()) {
      double d = v.get<double>();
      if (!std::isfinite(d)) {
        add("finite_number", loc, "Input should be a finite number", v);
      } else if (d != std::trunc(d)) {
        add("int_from_float", loc, "Input should be a valid integer, got a number with a fractional part", v);
      } else if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
        add("int_parsing_size", loc, "Unable to parse input string as an integer, exceeded maximum size", v);
      } else {
        return static_cast<std::int64_t>(d);
      }
      return nullptr;
    }
    if (v.is_string()) {
      if (auto n = int_from_text(v.get_ref<const std::string&>())) return *n;
      add("int_parsing", loc, "Input should be a valid integer, unable to parse string as an integer", v);
      return nullptr;
    }
    add("int_type", loc, "Input should be a valid integer", v);
    return nullptr;
  }

  Json number(const Json& v, const Json& loc) {
    std::optional<double> d;
    if (v.is_number()) {
      d = v.get<double>();
    } else if (v.is_boolean()) {
      d = v.get<bool>() ? 1.0 : 0.0;
    } else if (v.is_string()) {
      d = number_from_text(v.get_ref<const std::string&>());
      if (!d) {
        add("float_parsing", loc, "Input should be a valid number, unable to parse string as a number", v);
        return nullptr;
      }
    } else {
      add("float_type", loc, "Input should be a valid number", v);
      return nullptr;
    }
    // Non-finite values would reach arithmetic and integer conversions in the
    // handlers; they are refused here.
    if (!std::isfinite(*d)) {
      add("finite_number", loc, "Input should be a finite number", v);
      return nullptr;
    }
    return *d;
  }

  Json boolean(const Json& v, const Json& loc) {
    if (v.is_boolean()) return v;
    if (v.is_number()) {
      double d = v.get<double>();
      if (d == 0.0) return false;
      if (d == 1.0) return true;
      add("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", v);
      return nullptr;
    }
    if (v.is_string()) {
      if (auto b = bool_from_text(v.get_ref<const std::string&>())) return *b;
      add("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", v);
      return nullptr;
    }
    add("bool_type", loc, "Input should be a valid boolean", v);
    return nullptr;
  }
};

Json type_schema(const FieldType& t) {
  using K = FieldType::Kind;
  Json s = Json::object();
  switch (t.kind()) {
    case K::any: break;
    case K::string: s["type"] = "string"; break;
    case K::integer: s["type"] = "integer"; break;
    case K::number: s["type"] = "number"; break;
    case K::boolean: s["type"] = "boolean"; break;
    case K::object: s["type"] = "object"; break;
    case K::array:
      s["type"] = "array";
      if (t.item()) s["items"] = type_schema(*t.item());
      break;
    case K::model: s = t.model()->schema(); break;
  }
  if (t.nullable() && t.kind() != K::any) {
    Json any_of = Json::array({s, Json{{"type", "null"}}});
    s = Json::object();
    s["anyOf"] = std::move(any_of);
  }
  return s;
}

}  // namespace

// --- Model -----------------------------------------------------------------------

Model::Model(std::string name) : impl_(std::make_shared<Impl>()) { impl_->name = std::move(name); }

Model Model::free_object(std::string name) {
  Model m(std::move(name));
  m.impl_->free_object = true;
  return m;
}

Model& Model::required(std::string field, FieldType type) {
  impl_->fields.push_back(Field{std::move(field), std::move(type), true, nullptr});
  return *this;
}

Model& Model::optional(std::string field, FieldType type, const Json& default_value) {
  impl_->fields.push_back(Field{std::move(field), std::move(type), false, std::make_shared<const Json>(default_value)});
  return *this;
}

const std::string& Model::name() const { return impl_->name; }
bool Model::is_free_object() const { return impl_->free_object; }
const std::vector<Model::Field>& Model::fields() const { return impl_->fields; }

Json Model::validate(const Json& input, std::string_view where) const {
  Validator v;
  Json out = v.model(*this, input, Json::array({std::string(where)}));
  if (!v.problems.empty()) throw ValidationError(v.problems);
  return out;
}

Json Model::schema() const {
  Json s = Json::object();
  s["title"] = impl_->name;
  s["type"] = "object";
  if (impl_->free_object) return s;
  Json props = Json::object();
  Json required = Json::array();
  for (const auto& f : impl_->fields) {
    Json p = type_schema(f.type);
    if (!f.required && f.default_value) p["default"] = *f.default_value;
    props[f.name] = std::move(p);
    if (f.required) required.push_back(f.name);
  }
  s["properties"] = std::move(props);
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

std::optional<std::int64_t> int_from_text(std::string_view s) {
  s = trim(s);
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if ((!neg && v > kMax) || (neg && v > kMax + 1)) return std::nullopt;
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

}  // namespace ox::http
