#include "orvantix/http/openapi.hpp"

#include <algorithm>
#include <cctype>

#include "orvantix/http/application.hpp"
#include "orvantix/http/route.hpp"
#include "orvantix/base/json.hpp"

namespace ox::http {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "/api/tags/{path:path}" -> "/api/tags/{path}"
std::string openapi_path(const Route& r) {
  std::string out;
  for (const auto& t : r.tokens) {
    if (t.kind == PathToken::Kind::literal) {
      out += t.text;
    } else {
      out += "{" + t.text + "}";
    }
  }
  return out;
}

std::string operation_id(const Route& r, const std::string& method) {
  std::string base = r.name.empty() ? openapi_path(r) : r.name + "_" + openapi_path(r);
  std::string id;
  for (char c : base) id.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return id + "_" + lower(method);
}

Json error_schema() {
  Json detail = Json::object();
  detail["type"] = "object";
  detail["properties"] = Json{{"code", Json{{"type", "string"}}}, {"message", Json{{"type", "string"}}}};
  detail["required"] = Json::array({"code", "message"});
  Json s = Json::object();
  s["title"] = "HTTPError";
  s["type"] = "object";
  s["properties"] = Json{{"detail", detail}};
  return s;
}

Json validation_schema() {
  Json item = Json::object();
  item["title"] = "ValidationProblem";
  item["type"] = "object";
  item["properties"] = Json{{"type", Json{{"type", "string"}}},
                            {"loc", Json{{"type", "array"}, {"items", Json::object()}}},
                            {"msg", Json{{"type", "string"}}},
                            {"input", Json::object()}};
  item["required"] = Json::array({"type", "loc", "msg"});
  Json s = Json::object();
  s["title"] = "HTTPValidationError";
  s["type"] = "object";
  s["properties"] = Json{{"detail", Json{{"type", "array"}, {"items", item}}}};
  return s;
}

Json json_content(const Json& schema) {
  return Json{{"application/json", Json{{"schema", schema}}}};
}

}  // namespace

Json build_openapi(const Application& app) {
  Json doc = Json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = Json{{"title", app.title()}, {"version", app.version()}};
  Json paths = Json::object();
  Json schemas = Json::object();
  bool any_validation = false;
  bool any_error = false;

  for (const auto& rp : app.router().routes()) {
    const Route& r = *rp;
    if (r.hidden || r.kind != Route::Kind::http) continue;
    std::string path = openapi_path(r);
    Json& item = paths[path];
    if (item.is_null()) item = Json::object();
    for (const auto& m : r.methods) {
      if (m == "HEAD") continue;
      Json op = Json::object();
      if (!r.tags.empty()) op["tags"] = r.tags;
      op["summary"] = r.summary.empty() ? (r.name.empty() ? m + " " + path : r.name) : r.summary;
      op["operationId"] = operation_id(r, m);
      Json params = Json::array();
      for (const auto& t : r.tokens) {
        if (t.kind == PathToken::Kind::literal) continue;
        Json p = Json::object();
        p["name"] = t.text;
        p["in"] = "path";
        p["required"] = true;
        p["schema"] = Json{{"type", t.kind == PathToken::Kind::integer ? "integer" : "string"}};
        params.push_back(std::move(p));
      }
      if (r.query_model) {
        Json qs = r.query_model->schema();
        Json required = qs.value("required", Json::array());
        for (auto& [name, schema] : qs["properties"].items()) {
          Json p = Json::object();
          p["name"] = name;
          p["in"] = "query";
          p["required"] = std::find(required.begin(), required.end(), Json(name)) != required.end();
          p["schema"] = schema;
          params.push_back(std::move(p));
        }
      }
      if (!params.empty()) op["parameters"] = std::move(params);
      if (r.body_model) {
        const std::string& name = r.body_model->name();
        schemas[name] = r.body_model->schema();
        Json body = Json::object();
        body["required"] = true;
        body["content"] = json_content(Json{{"$ref", "#/components/schemas/" + name}});
        op["requestBody"] = std::move(body);
      }
      Json responses = Json::object();
      responses["200"] = Json{{"description", "Successful Response"}};
      if (!r.checks.empty() || r.body_model || r.query_model) {
        any_error = true;
        responses["4XX"] = Json{{"description", "Refused"},
                                {"content", json_content(Json{{"$ref", "#/components/schemas/HTTPError"}})}};
      }
      if (r.body_model || r.query_model) {
        any_validation = true;
        responses["422"] = Json{{"description", "Validation Error"},
                                {"content", json_content(Json{{"$ref", "#/components/schemas/HTTPValidationError"}})}};
      }
      op["responses"] = std::move(responses);
      item[lower(m)] = std::move(op);
    }
    if (item.empty()) paths.erase(path);
  }
  doc["paths"] = std::move(paths);
  if (any_error) schemas["HTTPError"] = error_schema();
  if (any_validation) schemas["HTTPValidationError"] = validation_schema();
  if (!schemas.empty()) doc["components"] = Json{{"schemas", std::move(schemas)}};
  return doc;
}

}  // namespace ox::http
