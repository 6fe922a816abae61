// Browsing a device: the entries below a node of the device's own address
// space, one level or a whole subtree, from the drivers that can browse.
#include <nlohmann/json.hpp>

#include "drivers/browse.hpp"
#include "drivers/manager.hpp"
#include "orvantix/api/devices/internal.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"

namespace ox::api::devices_detail {

void add_browse_route(http::Router& r, const ApiPtr& api) {
  r.get("/{name}/browse", [api](http::Request& req) -> asio::awaitable<http::Response> {
     const drivers::Device& dev = get_device(*api, req.param("name"));
     const std::string name = req.param("name");
     // Keeps the driver alive while it answers, even if the device is
     // removed meanwhile.
     std::shared_ptr<drivers::Driver> driver = dev.driver;
     auto* browser = dynamic_cast<drivers::Browsable*>(driver.get());
     if (browser == nullptr)
       throw err(400, "bad_value", "o dispositivo '" + name + "' não é OPC-UA: não há o que navegar");
     const std::string node = req.query_or("node", "");
     const bool recursive = req.query_bool("recursive", false);
     const std::optional<std::string> start = node.empty() ? std::nullopt : std::optional<std::string>(node);
     Json out = Json::object();
     out["device"] = name;
     out["node"] = node;
     try {
       if (recursive) {
         Json tree = co_await browser->browse_tree(start);
         for (auto& [k, v] : tree.items()) out[k] = std::move(v);
       } else {
         out["children"] = co_await browser->browse(start);
       }
     } catch (const drivers::DeviceRefusal& e) {
       // The device answered and refused the request: a refusal, not an
       // unavailable device.
       throw err(400, "device_error", e.message());
     } catch (const drivers::DriverError& e) {
       throw err(503, "device_error", e.message());
     }
     co_return http::Response::json(out);
   })
      .name("browse_device")
      // A browse shows the live value of any controller item, outside every
      // tag's read roles, and can walk thousands of nodes on the controller:
      // it serves the device form, so it asks what editing devices asks.
      .require("edit_devices");
}

}  // namespace ox::api::devices_detail
