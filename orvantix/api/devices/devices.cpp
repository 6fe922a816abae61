// The devices router frame: the route table in its order, the shared
// functions of its handlers and the reading routes (device listing, one
// device, the serial ports of the computer).
#include "orvantix/api/devices/devices.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "orvantix/api/devices/internal.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/http/errors.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/logging/logstore.hpp"
#include "orvantix/platform/serial_ports.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/base/text.hpp"

namespace ox::api {

namespace devices_detail {

namespace {

// Keys the device view adds to a configuration; a body may carry them back.
constexpr const char* READ_ONLY[] = {"diagnostics", "tags", "variables", "variables_bad", "password_set"};

// 1 to 60 characters, each a letter or digit of any script, "_", "-", "." or
// a space. A name of dots only is refused: "." and ".." are path steps that
// browsers and proxies fold away, so such a device could never be reached
// again by its URL (not read, changed or deleted).
bool name_ok(const std::string& name) {
  if (name.find_first_not_of('.') == std::string::npos) return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const std::size_t len = text::decode_utf8(name, i, cp);
    if (len == 0) return false;
    if (!(cp == U'-' || cp == U'.' || cp == U' ' || text::is_word_char(cp))) return false;
    i += len;
    ++count;
  }
  return count >= 1 && count <= 60;
}

}  // namespace

drivers::DeviceManager& DevicesApi::devices() const {
  if (app.devices == nullptr) throw Error("unavailable", "registro de dispositivos indisponível");
  return *app.devices;
}

tags::TagEngine& DevicesApi::engine() const {
  if (app.engine == nullptr) throw Error("unavailable", "tag engine indisponível");
  return *app.engine;
}

const Json& DevicesApi::config() const {
  static const Json empty = Json::object();
  return app.config ? *app.config : empty;
}

log::Logger& logger() { return log::get("orvantix.devices"); }

Error err(int status, std::string code, std::string message) {
  return Error(std::move(code), std::move(message), status);
}

const drivers::Device& get_device(DevicesApi& api, const std::string& name) {
  const drivers::Device* dev = api.devices().drivers().find(name);
  if (!dev || !dev->driver) throw err(404, "not_found", "dispositivo não encontrado: " + name);
  return *dev;
}

Json device_view(DevicesApi& api, const drivers::Device& dev, const devices::DeviceCounts* counts) {
  devices::DeviceCounts own;
  if (!counts) {
    own = devices::device_counts(api.engine(), api.tally);
    counts = &own;
  }
  std::array<std::int64_t, 3> c{0, 0, 0};
  if (auto it = counts->find(dev.name); it != counts->end()) c = it->second;
  Json view = dev.cfg.dict();
  if (auto pw = view.find("password"); pw != view.end()) {
    // A stored password never leaves the server; the view says whether one
    // is stored (also one kept unread from the file).
    const bool stored = (pw->is_string() && !pw->get_ref<const std::string&>().empty()) || !dev.kept_password.empty();
    view["password_set"] = stored;
    view["password"] = "";
  }
  view["diagnostics"] = dev.driver->diagnostics();
  view["tags"] = c[2];
  view["variables"] = c[0];
  view["variables_bad"] = c[1];
  return view;
}

Json clean_body(const Json& body) {
  if (!body.is_object()) throw err(400, "bad_value", "o corpo deve ser um objeto JSON");
  Json out = Json::object();
  for (const auto& [k, v] : body.items()) {
    if (std::find(std::begin(READ_ONLY), std::end(READ_ONLY), k) != std::end(READ_ONLY)) continue;
    out[k] = v;
  }
  if (auto it = out.find("name"); it != out.end()) {
    const std::string name = text::strip(text::truthy(*it) ? json::py_str(*it) : std::string());
    *it = name;
    if (!name_ok(name))
      throw err(400, "bad_value", "nome inválido (letras, números, espaço, _ - e ., até 60 caracteres)");
  }
  return out;
}

Error tag_err(const std::exception& e) { return http::refusal(e); }

bool flag(const Json& body, const char* key, bool fallback) {
  if (!body.is_object()) return fallback;
  auto it = body.find(key);
  return it == body.end() ? fallback : text::truthy(*it);
}

}  // namespace devices_detail

namespace {

using namespace devices_detail;
using http::Request;
using http::Response;

void add_reading_routes(http::Router& r, const ApiPtr& api) {
  r.get("", [api](Request&) -> asio::awaitable<Response> {
     auto& devices = api->devices();
     // One uninterrupted step: the counts and every view show one moment.
     const auto counts = devices::device_counts(api->engine(), api->tally);
     std::vector<const drivers::Device*> list;
     for (const drivers::Device& d : devices.drivers()) list.push_back(&d);
     std::stable_sort(list.begin(), list.end(), [](const drivers::Device* a, const drivers::Device* b) {
       return text::lower(a->name) < text::lower(b->name);
     });
     Json out = Json::array();
     for (const drivers::Device* d : list) out.push_back(device_view(*api, *d, &counts));
     co_return Response::json(out);
   })
      .name("list_devices")
      .require("read");

  r.get("/serial-ports", [](Request&) -> asio::awaitable<Response> {
     Json out = Json::array();
     try {
       auto ports = platform::list_serial_ports();
       std::sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) { return a.device < b.device; });
       for (const auto& p : ports) out.push_back(Json{{"device", p.device}, {"description", p.description}});
     } catch (const std::exception& e) {
       logger().warning(log::logstore::device_group(std::string_view(drivers::MODBUS_RTU)),
                        "não foi possível listar as portas seriais: {}", e.what());
       out = Json::array();
     }
     co_return Response::json(out);
   })
      .name("serial_ports")
      .require("edit_devices");

  r.get("/{name}", [api](Request& req) -> asio::awaitable<Response> {
     const drivers::Device& dev = get_device(*api, req.param("name"));
     co_return Response::json(device_view(*api, dev));
   })
      .name("get_device")
      .require("read");
}

}  // namespace

http::Router devices_router(app::AppState& app) {
  auto api = std::make_shared<DevicesApi>(DevicesApi{app, {}});
  http::Router r("/api/devices");
  // The table in its order; the OPC UA routes (client certificate,
  // endpoints, trust) and the TIA Portal import are not built.
  add_reading_routes(r, api);    // GET "", GET /serial-ports, GET /{name}
  add_device_routes(r, api);     // POST "", PUT and DELETE /{name}, POST /{name}/reset
  add_variable_routes(r, api);   // /{name}/variables..., POST /{name}/write
  add_browse_route(r, api);      // GET /{name}/browse
  return r;
}

}  // namespace ox::api
