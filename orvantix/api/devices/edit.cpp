// Whole-device routes: create, change (or rename), delete and reset. They
// keep the registry with its devices file, the engine's variables and device
// tags, and the tag definitions file in step.
#include <nlohmann/json.hpp>

#include "orvantix/devices/device_ops.hpp"
#include "drivers/manager.hpp"
#include "orvantix/api/devices/internal.hpp"
#include "orvantix/api/rest/rest.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/logging/logstore.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/tags/engine.hpp"

namespace ox::api::devices_detail {

namespace {

using http::Request;
using http::Response;

log::Extra group(const std::string& driver) { return log::logstore::device_group(std::string_view(driver)); }

bool has_stored_password(const drivers::Device& dev) {
  auto pw = dev.cfg.dict().find("password");
  const bool in_cfg = pw != dev.cfg.dict().end() && pw->is_string() && !pw->get_ref<const std::string&>().empty();
  return in_cfg || !dev.kept_password.empty();
}

}  // namespace

void add_device_routes(http::Router& r, const ApiPtr& api) {
  r.post("", [api](Request& req) -> asio::awaitable<Response> {
     auto& devices = api->devices();
     Json body = clean_body(req.body_json());
     const std::string name = body.contains("name") ? body["name"].get<std::string>() : std::string();
     if (devices.drivers().contains(name))
       throw err(409, "conflict", "já existe um dispositivo chamado '" + name + "'");
     std::shared_ptr<drivers::Driver> drv;
     try {
       drv = co_await devices.add(std::move(body));
     } catch (const drivers::DriverError& e) {
       throw err(400, "bad_value", e.message());
     }
     const drivers::Device& dev = get_device(*api, drv->name);
     logger().info(group(dev.cfg.driver()), "dispositivo criado: {} ({})", dev.name, dev.cfg.driver());
     co_return Response::json(device_view(*api, dev), 201);
   })
      .model(http::Model::free_object())
      .name("create_device")
      .require("edit_devices");

  r.put("/{name}", [api](Request& req) -> asio::awaitable<Response> {
     auto& devices = api->devices();
     auto& engine = api->engine();
     const std::string name = req.param("name");
     const drivers::Device& cur = get_device(*api, name);
     Json body = clean_body(req.body_json());
     // The view shows an empty password: sent back, it keeps the stored one.
     if (auto pw = body.find("password"); pw != body.end() && pw->is_string() &&
                                          pw->get_ref<const std::string&>().empty() && has_stored_password(cur))
       body.erase("password");
     const std::string new_name = body.contains("name") ? body["name"].get<std::string>() : name;
     if (new_name != name && devices.drivers().contains(new_name))
       throw err(409, "conflict", "já existe um dispositivo chamado '" + new_name + "'");
     std::shared_ptr<drivers::Driver> drv;
     try {
       drv = co_await devices.update(name, std::move(body));
     } catch (const drivers::DriverError& e) {
       throw err(400, "bad_value", e.message());
     }
     const drivers::Device& dev = get_device(*api, drv->name);
     if (dev.name != name) {
       if (devices::rename_device(engine, name, dev.name) != 0) co_await save_tags(api->app, engine);
     } else {
       devices::device_changed(engine, name);
     }
     logger().info(group(dev.cfg.driver()), "dispositivo alterado: {}{}", name,
                   dev.name != name ? " -> " + dev.name : std::string());
     co_return Response::json(device_view(*api, dev));
   })
      .model(http::Model::free_object())
      .name("update_device")
      .require("edit_devices");

  r.delete_("/{name}", [api](Request& req) -> asio::awaitable<Response> {
     auto& devices = api->devices();
     auto& engine = api->engine();
     const std::string name = req.param("name");
     const std::string kind = get_device(*api, name).cfg.driver();
     const bool force = req.query_bool("force", false);
     const bool delete_tags = req.query_bool("delete_tags", false);
     const auto usage = engine.device_usage(name);
     if (!usage.empty() && !force && !delete_tags)
       throw err(409, "conflict",
                 "dispositivo em uso por " + std::to_string(usage.size()) + " tag(s), ex.: " + usage.front());
     devices::remove_device(engine, name, delete_tags);
     // The answer counts what happened: UDT instance members are never
     // deleted here, so they stay among the tags left without a device.
     const auto left = engine.device_usage(name);
     co_await devices.remove(name);
     if (!usage.empty()) co_await save_tags(api->app, engine);
     logger().info(group(kind), "dispositivo excluído: {}", name);
     co_return Response::json(Json{{"ok", true},
                                   {"name", name},
                                   {"tags_orfas", left.size()},
                                   {"tags_excluidas", usage.size() - left.size()}});
   })
      .name("delete_device")
      .require("edit_devices");

  r.post("/{name}/reset", [api](Request& req) -> asio::awaitable<Response> {
     const std::string name = req.param("name");
     const drivers::Device& dev = get_device(*api, name);
     dev.driver->reset_isolation();
     logger().info(group(dev.cfg.driver()), "dispositivo {}: endereços isolados liberados", name);
     co_return Response::json(Json{{"ok", true}, {"diagnostics", dev.driver->diagnostics()}});
   })
      .name("reset_device")
      .require("edit_devices");
}

}  // namespace ox::api::devices_detail
