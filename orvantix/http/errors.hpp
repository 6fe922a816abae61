#pragma once
// Errors that end a request with an answer of their own. Any ox::Error ends a
// request with its status and {"detail": {"code", "message"}}; these two add
// what that shape cannot say.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/base/error.hpp"

namespace ox::http {

using Json = nlohmann::ordered_json;

// A refusal whose detail is given whole: an object with `code`, `message`
// and further members (`by`, `url`, ...), or any other JSON value.
class HttpError : public Error {
 public:
  HttpError(int status, std::string code, std::string message);
  HttpError(int status, const Json& detail);
  const Json& detail() const { return *detail_; }

 private:
  std::shared_ptr<const Json> detail_;
};

// A request that fails validation of its parameters or body: status 422 with
// {"detail": [problem, ...]}, each problem
// {"type", "loc", "msg", "input"} (plus "ctx" for some types).
class ValidationError : public Error {
 public:
  explicit ValidationError(const Json& problems);
  const Json& problems() const { return *problems_; }

  // One problem. `loc` is the path to the value (["query", "limit"],
  // ["body", "tags", 0]).
  static Json problem(std::string_view type, const Json& loc, std::string_view msg, const Json& input);

 private:
  std::shared_ptr<const Json> problems_;
};

}  // namespace ox::http
