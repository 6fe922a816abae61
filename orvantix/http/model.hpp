#pragma once
// Declared shapes of JSON bodies (and of query parameters): the routing layer
// validates a request against its route's model before the handler runs and
// refuses it with 422 and every problem found.
//
//   using T = ox::http::FieldType;
//   const ox::http::Model& WriteRequest::model() {
//     static const auto m = ox::http::Model("WriteRequest")
//         .required("path", T::string())
//         .required("value", T::any().or_null())
//         .optional("wait", T::boolean(), false);
//     return m;
//   }
//
// Coercion follows the common lax rules of web frameworks: an integer field
// takes 5, 5.0 and "5"; a number field takes numbers and numeric texts (finite
// only); a boolean field takes true/false, 0/1 and the words
// true/false/yes/no/on/off/t/f/y/n/1/0 in any case; a text field takes texts
// only. Members the model does not name are left out of the result.
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ox::http {

using Json = nlohmann::ordered_json;
class Model;

class FieldType {
 public:
  enum class Kind { any, string, integer, number, boolean, object, array, model };

  static FieldType any();
  static FieldType string();
  static FieldType integer();
  static FieldType number();
  static FieldType boolean();
  // Any JSON object.
  static FieldType object();
  // A list; of `item` when given.
  static FieldType array();
  static FieldType list_of(const FieldType& item);
  // A nested object of a declared model.
  static FieldType of(const Model& model);

  // The same type that also takes null.
  FieldType or_null() const;

  Kind kind() const { return kind_; }
  bool nullable() const { return nullable_; }
  const FieldType* item() const { return item_.get(); }
  const Model* model() const { return model_.get(); }

 private:
  Kind kind_ = Kind::any;
  bool nullable_ = false;
  std::shared_ptr<const FieldType> item_;
  std::shared_ptr<const Model> model_;
};

class Model {
 public:
  explicit Model(std::string name);
  // A body that must be a JSON object, members unchecked (handed over whole).
  static Model free_object(std::string name = "object");

  Model& required(std::string field, FieldType type);
  Model& optional(std::string field, FieldType type, const Json& default_value);

  const std::string& name() const;
  bool is_free_object() const;

  // The validated object: every declared member, in declaration order,
  // coerced, with defaults for those missing. Throws ValidationError with
  // every problem found; locations start with `where` ("body", "query").
  Json validate(const Json& input, std::string_view where = "body") const;

  // JSON Schema of the model (for the API description).
  Json schema() const;

  // Identity of the declaration (copies share it).
  const void* id() const { return impl_.get(); }

  struct Field {
    std::string name;
    FieldType type;
    bool required = true;
    std::shared_ptr<const Json> default_value;  // set when not required
  };
  const std::vector<Field>& fields() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A whole signed 64-bit integer from text (blanks around allowed), as query
// and body values are read.
std::optional<std::int64_t> int_from_text(std::string_view text);

}  // namespace ox::http
