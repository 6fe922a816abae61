#pragma once
// Shared pieces of the devices API's route files.
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/devices/device_ops.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/http/router.hpp"
#include "orvantix/tags/engine_fwd.hpp"

namespace ox::app {
struct AppState;
}
namespace ox::drivers {
class DeviceManager;
struct Device;
}  // namespace ox::drivers
namespace ox::log {
class Logger;
}

namespace ox::api::rest_detail {
struct Caller;
}

namespace ox::api::devices_detail {

using Json = nlohmann::ordered_json;

// The router's services, and the device-tag tally that keeps the listings
// from walking every tag while no tag changed.
struct DevicesApi {
  app::AppState& app;
  devices::DeviceTagTally tally;

  drivers::DeviceManager& devices() const;
  tags::TagEngine& engine() const;
  const Json& config() const;
};
using ApiPtr = std::shared_ptr<DevicesApi>;

log::Logger& logger();

// The HTTP error of this router: {"detail": {"code", "message"}} with `status`.
Error err(int status, std::string code, std::string message);

// The device of exactly that name; 404 "dispositivo não encontrado: <name>".
const drivers::Device& get_device(DevicesApi& api, const std::string& name);

// The device view: the configuration (a stored password blanked, with
// "password_set"), "diagnostics", "tags", "variables", "variables_bad".
Json device_view(DevicesApi& api, const drivers::Device& dev, const devices::DeviceCounts* counts = nullptr);

// The configuration a request body gives: view-only keys dropped, the name
// trimmed and checked (400 "bad_value" otherwise).
Json clean_body(const Json& body);

// An engine failure as this router answers it (http::refusal): a tag error
// with its code and the status of its code, a value error 400 bad_value, and
// a fault of the server thrown on to become a logged 500. Call it in the
// handler that caught `e`.
Error tag_err(const std::exception& e);

// The truth value of a request flag: absent gives `fallback`; null, false,
// 0, "", [] and {} are false; anything else (the text "false" too) is true.
bool flag(const Json& body, const char* key, bool fallback);

// The variable view for the caller: the variable's snapshot and "tags" (the
// paths of the tags it feeds), masked when the caller may not read one of
// those tags.
Json variable_view(tags::TagEngine& engine, const tags::Variable& var, const rest_detail::Caller& caller);

// Route groups, in the order of the route table.
void add_device_routes(http::Router& r, const ApiPtr& api);    // POST "", PUT, DELETE /{name}, POST /{name}/reset
void add_variable_routes(http::Router& r, const ApiPtr& api);  // /{name}/variables..., /{name}/write
void add_write_route(http::Router& r, const ApiPtr& api);      // POST /{name}/write
void add_browse_route(http::Router& r, const ApiPtr& api);     // GET /{name}/browse

}  // namespace ox::api::devices_detail
