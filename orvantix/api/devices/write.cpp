// Writing a value to a device variable. The route needs `write_tags`, and
// the caller must also pass the write roles of every tag the variable feeds:
// writing the variable writes the same controller address as writing any of
// those tags, so it gets the same checks and the same audit records as a tag
// write ("write" with the value before and after, "write_denied" with the
// reason).
#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "orvantix/api/audit/audit_api.hpp"
#include "orvantix/api/devices/internal.hpp"
#include "orvantix/api/rest/internal.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/base/text.hpp"

namespace ox::api::devices_detail {

void add_write_route(http::Router& r, const ApiPtr& api) {
  r.post("/{name}/write", [api](http::Request& req) -> asio::awaitable<http::Response> {
     const std::string name = get_device(*api, req.param("name")).name;
     auto& engine = api->engine();
     const Json& body = req.body_json();
     const Json given = body.value("variable", Json());
     const std::string var_name = text::truthy(given) ? json::py_str(given) : std::string();
     const Json value = body.value("value", Json());
     const auto caller = rest_detail::caller_of(api->app, req);

     std::string target = name + "/" + var_name;
     Json before;
     tags::VariablePtr var;
     std::optional<tags::TagError> refused;
     try {
       var = engine.get_variable(name, var_name);
       target = var->default_path();
       before = var->value;
       for (const auto& tag : engine.var_tags(*var))
         if (!caller.may_write(tag)) throw tags::TagError("forbidden", "seu perfil não pode escrever em " + tag->path);
       var = co_await engine.write_variable(name, var_name, value);
     } catch (const tags::TagError& e) {
       refused = e;
     }
     if (refused) {
       record(api->app, req, "write_denied", {.target = target, .after = value, .detail = refused->message()});
       throw tag_err(*refused);
     }
     record(api->app, req, "write", {.target = var->default_path(), .before = before, .after = value});
     co_return http::Response::json(Json{{"ok", true}, {"variable", variable_view(engine, *var, caller)}});
   })
      .model(http::Model::free_object())
      .name("write_variable")
      .require("write_tags");
}

}  // namespace ox::api::devices_detail
