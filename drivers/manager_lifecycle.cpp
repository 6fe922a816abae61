// Building, replacing, starting and stopping the drivers of the registry.
#include <fmt/format.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "drivers/manager_text.hpp"
#include "orvantix/async/when_all.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/base/text.hpp"
#include "drivers/manager_internal.hpp"

namespace ox::drivers {

namespace {

using detail::logger;

std::string port_key_of(const DeviceConfig& cfg) {
  auto it = cfg.dict().find("serial_port");
  if (it == cfg.dict().end()) return port_key("");
  return port_key(it->is_string() ? it->get<std::string>() : value_text(*it));
}

using detail::throw_missing;

[[noreturn]] void throw_exists(std::string_view name) {
  throw DriverError(fmt::format("Já existe um dispositivo chamado '{}'", name));
}

std::string start_label(std::string_view name) { return "devices/" + std::string(name); }

using Op = std::function<asio::awaitable<void>()>;

// Runs every operation at once and waits for all; the first failure in
// order of completion is raised afterwards, so no operation is left running
// unobserved. `ops` stays in this frame until all have ended: the coroutines
// they made may refer to what the functions hold.
asio::awaitable<void> run_all(std::vector<Op> ops) {
  std::vector<asio::awaitable<void>> started;
  started.reserve(ops.size());
  for (auto& op : ops) started.push_back(op());
  co_await when_all(std::move(started));
}

}  // namespace

DeviceManager::Built DeviceManager::build(const DeviceConfig& cfg, const std::string* ignore) {
  const std::string drv = cfg.driver();
  const DriverKind* kind = kinds_.find(drv);
  if (!kind || !kind->buildable()) {
    throw DriverError(fmt::format("Driver '{}' inválido. Opções: {}", drv, [] {
      std::string out;
      for (const auto d : DRIVERS) out += (out.empty() ? "" : ", ") + std::string(d);
      return out;
    }()));
  }
  if (!kind->shares_port()) {
    DriverContext ctx{[this] { return active_(); }};
    return Built{kind->create(cfg, ctx), nullptr};
  }

  const std::string key = port_key_of(cfg);
  std::vector<const Device*> peers;
  for (const Device& d : devices_) {
    if (ignore && d.name == *ignore) continue;
    if (d.cfg.driver() != drv || port_key_of(d.cfg) != key) continue;
    peers.push_back(&d);
  }

  // The devices already on the port decide which transport it has: the
  // table only learns of transports made here, and after stop_all or a
  // failed update it may have forgotten the one the peers still hold. Taking
  // theirs keeps one connection per port.
  std::shared_ptr<PortLink> link;
  for (const Device* p : peers) {
    if (p->port) {
      link = p->port;
      break;
    }
  }
  if (link) {
    serial_[key] = link;
    for (const auto field : SERIAL_KEYS) {
      const std::string f(field);
      const Json mine = cfg.dict().value(f, Json());
      const Json theirs = link->settings.value(f, Json());
      if (mine != theirs) {
        throw DriverError(fmt::format(
            "{}: {} já é usada por '{}' com {} = {}. Dispositivos na mesma porta serial precisam "
            "da mesma configuração.",
            cfg.name(), value_text(cfg.dict().value("serial_port", Json(""))), peers.front()->name,
            f, value_text(theirs)));
      }
    }
    return Built{kind->create_on_port(cfg, link->transport), link};
  }

  // Stored before the driver checks the configuration; a refused one leaves
  // an unopened transport that the next creation on the port replaces.
  link = std::make_shared<PortLink>(PortLink{kind->open_port(cfg), cfg.dict()});
  serial_[key] = link;
  return Built{kind->create_on_port(cfg, link->transport), link};
}

std::shared_ptr<Driver> DeviceManager::create(const DeviceConfig& cfg,
                                              const std::optional<std::string>& ignore) {
  return build(cfg, ignore ? &*ignore : nullptr).driver;
}

asio::awaitable<void> DeviceManager::stop_device(Device dev) {
  const DriverKind* kind = kinds_.find(dev.cfg.driver());
  if (kind && kind->shares_port() && dev.port) {
    const std::string key = port_key_of(dev.cfg);
    bool others = false;
    for (const Device& d : devices_) {
      if (d.driver == dev.driver) continue;
      if (d.cfg.driver() == dev.cfg.driver() && port_key_of(d.cfg) == key) others = true;
    }
    // Its own stop would close the transport the other devices still use.
    if (kind->detach) kind->detach(*dev.driver);
    if (!others) {
      dev.port->transport->close();
      serial_.erase(key);
    }
    co_return;
  }
  co_await dev.driver->stop();
}

asio::awaitable<std::shared_ptr<Driver>> DeviceManager::add(Json data) {
  auto guard = co_await lock_.lock();
  DeviceConfig cfg = device_config(data, kinds_);
  const std::string name = cfg.name();
  if (devices_.contains(name)) throw_exists(name);
  Built b = build(cfg, nullptr);
  std::shared_ptr<Driver> drv = b.driver;
  devices_.append(Device{name, b.driver, std::move(cfg), std::move(b.port), {}});
  if (!variables_.contains(name)) variables_[name] = Json::array();
  drop_ignored(name);
  save();
  guard.release();
  if (started_) co_await tagged(start_label(name), drv->start());
  co_return drv;
}

asio::awaitable<std::shared_ptr<Driver>> DeviceManager::update(std::string name, Json data) {
  auto guard = co_await lock_.lock();
  const Device* found = devices_.find(name);
  if (!found) throw_missing(name);
  Device old = *found;

  if (!data.is_object()) throw DriverError("dispositivo deve ser um objeto");
  Json merged = old.cfg.dict();
  for (const auto& [k, v] : data.items()) merged[k] = v;
  // A device that changes family starts from the new driver's defaults.
  if (driver_family(merged.value("driver", Json())) !=
      driver_family(old.cfg.dict().value("driver", Json()))) {
    Json fresh = Json::object();
    fresh["name"] = merged.value("name", Json());
    for (const auto& [k, v] : data.items()) fresh[k] = v;
    merged = std::move(fresh);
  }
  DeviceConfig cfg = device_config(merged, kinds_);
  const std::string new_name = cfg.name();
  if (new_name != name && devices_.contains(new_name)) throw_exists(new_name);

  co_await stop_device(old);
  Built b;
  std::exception_ptr failed;
  try {
    b = build(cfg, &name);
  } catch (const std::exception&) {
    failed = std::current_exception();
  }
  if (failed) {
    // The old driver stays registered and runs again with its settings.
    if (started_) {
      try {
        co_await tagged(start_label(name), old.driver->start());
      } catch (const std::exception& e) {
        logger().error("Dispositivo {}: erro ao religar após falha na alteração: {}", name,
                       e.what());
      }
    }
    std::rethrow_exception(failed);
  }

  // A new password replaces an unreadable stored one; without one the
  // stored token stays.
  std::string kept = old.kept_password;
  if (auto pw = data.find("password"); pw != data.end() && text::truthy(*pw)) kept.clear();
  if (!cfg.dict().contains("password")) kept.clear();

  devices_.erase(name);
  std::shared_ptr<Driver> drv = b.driver;
  devices_.append(Device{new_name, b.driver, std::move(cfg), std::move(b.port), std::move(kept)});
  Json vars = Json::array();
  if (auto it = variables_.find(name); it != variables_.end()) {
    vars = std::move(it->second);
    variables_.erase(it);
  }
  variables_[new_name] = std::move(vars);
  drop_ignored(new_name);
  save();
  guard.release();
  if (started_) co_await tagged(start_label(new_name), drv->start());
  co_return drv;
}

asio::awaitable<void> DeviceManager::remove(std::string name) {
  auto guard = co_await lock_.lock();
  const Device* found = devices_.find(name);
  if (!found) throw_missing(name);
  Device dev = *found;
  co_await stop_device(dev);
  devices_.erase(name);
  variables_.erase(name);
  save();
}

asio::awaitable<void> DeviceManager::start_all() {
  started_ = true;
  std::vector<Op> ops;
  for (const Device& d : devices_) {
    ops.push_back(
        [drv = d.driver, label = start_label(d.name)]() { return tagged(label, drv->start()); });
  }
  co_await run_all(std::move(ops));
}

asio::awaitable<void> DeviceManager::stop_all() {
  started_ = false;
  std::vector<Op> ops;
  for (const Device& d : devices_) {
    ops.push_back([drv = d.driver]() { return drv->stop(); });
  }
  co_await run_all(std::move(ops));
  serial_.clear();
}

}  // namespace ox::drivers
