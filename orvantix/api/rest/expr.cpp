// The expression test of the tag editor: an expression evaluated once
// against the live tags, answered with what it would give. The answer carries
// the values of the tags it reads, so it is blanked when the caller may not
// read one of them, whether the expression names that tag or builds its path
// while it runs.
#include <nlohmann/json.hpp>

#include "orvantix/api/rest/internal.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/tags/derived.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/base/text.hpp"

namespace ox::api::rest_detail {

namespace {

using http::FieldType;
using http::Request;
using http::Response;

// Longer texts are tested on this many characters.
constexpr std::size_t EXPRESSION_TEST_MAX = 20000;

const http::Model& expression_test_request_model() {
  static const auto m = http::Model("ExpressionTestRequest")
                            .required("code", FieldType::string())
                            .optional("path", FieldType::string(), "")
                            .optional("datatype", FieldType::string(), "Float");
  return m;
}

}  // namespace

static Json expression_test(app::AppState& app, const http::Request& req, const Json& body) {
  auto& engine = engine_of(app);
  std::string datatype = body["datatype"].get<std::string>();
  if (datatype != "Float" && datatype != "Int" && datatype != "Bool" && datatype != "String") datatype = "Float";
  const std::string code = text::cut_chars(body["code"].get<std::string>(), EXPRESSION_TEST_MAX);
  tags::ExpressionTest test = engine.derived->test_expression(code, body["path"].get<std::string>(), datatype);
  Json out = std::move(test.result);

  const auto may_read = reader_ok(app, req);
  // The first tag among `paths` the caller may not read, or null.
  auto unreadable = [&](const auto& paths, auto text_of) -> TagPtr {
    for (const auto& p : paths) {
      const std::string* text = text_of(p);
      if (text == nullptr) continue;
      const TagPtr* tag = engine.tags_by_path().find(tags::normalize_path(*text));
      if (tag != nullptr && !may_read(*tag)) return *tag;
    }
    return nullptr;
  };
  TagPtr hidden;
  auto written = out.find("paths");
  if (written != out.end() && written->is_array())
    hidden = unreadable(*written, [](const Json& p) {
      return p.is_string() ? &p.get_ref<const std::string&>() : nullptr;
    });
  // The evaluation's own reads cover the paths built while it ran.
  if (!hidden) hidden = unreadable(test.read_paths, [](const std::string& p) { return &p; });
  if (hidden) {
    out["value"] = nullptr;
    out["quality"] = "Bad";
    out["error"] = "sem permissão de leitura em " + hidden->path;
  }
  finite_only(out);
  return out;
}

void add_expression_test_route(http::Router& r, app::AppState& app) {
  r.post("/tags/expression-test", [&app](Request& req) -> asio::awaitable<Response> {
     co_return Response::json(expression_test(app, req, req.body_valid(expression_test_request_model())));
   })
      .model(expression_test_request_model())
      .name("expression_test")
      .require("read");
}

}  // namespace ox::api::rest_detail
