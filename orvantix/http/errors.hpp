#pragma once
// Errors that end a request with an answer of their own. Any ox::Error ends a
// request with its status and {"detail": {"code", "message"}}; these two add
// what that shape cannot say.
#include <exception>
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

// The status a route answers for an ox::Error it caught as a refusal of the
// request: the status the error names, else its code's row in the table. A
// code the table does not know is still a refusal of the request here (400),
// not a fault of the server.
int refusal_status(const Error& error) noexcept;

// A failure caught in a route, as the caller may see it. Call it in the
// handler that caught `e` and throw the result:
//   catch (const std::exception& e) { throw refusal(e); }
// - an ox::Error keeps its code and message, with refusal_status;
// - a std::invalid_argument (a value of the request that does not fit) is
//   400 "bad_value" with its text;
// - anything else (bad_alloc, filesystem_error, a JSON library error, a
//   runtime_error of the server's own) is not the caller's to read: `e` is
//   thrown on as it is, and the application logs it with the route and
//   answers 500 without its text. Called outside the handler of `e`, it logs
//   the text itself and gives that 500 answer.
Error refusal(const std::exception& e);

}  // namespace ox::http
