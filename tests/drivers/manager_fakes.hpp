#pragma once
// Drivers and transports that count what the registry does to them, and the
// kinds that build them, for the registry's tests. The Modbus names use the
// real Modbus configuration; only the driver is a stand-in.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "drivers/manager.hpp"
#include "drivers/modbus/kinds.hpp"
#include "drivers/simulator/kinds.hpp"
#include "orvantix/secrets/pki.hpp"

namespace ox::drivers::fakes {

// The families of a build without the Modbus client: the simulator in full
// (on `clock` when given), and for the Modbus names the configuration and
// the variable rules but no driver, so that the registry refuses a Modbus
// device as it refuses a family it cannot build.
inline DriverKinds standard_kinds(std::function<double()> clock = {}) {
  DriverKinds k;
  simulator::register_kinds(k, std::move(clock));
  modbus::register_kinds(k);
  for (auto name : {"modbus_tcp", "modbus_rtu", "modbus_rtu_over_tcp"}) {
    DriverKind* kind = k.find(name);
    kind->create = nullptr;
    kind->open_port = nullptr;
    kind->create_on_port = nullptr;
    kind->detach = nullptr;
  }
  return k;
}

// Every family this build has, as the application assembly registers them.
inline DriverKinds all_kinds() {
  DriverKinds k;
  simulator::register_kinds(k);
  modbus::register_kinds(k);
  return k;
}

// A registry points the program-wide certificate store at its own folder;
// this puts the store back where the test found it.
class PkiFolderGuard {
 public:
  PkiFolderGuard() : dir_(secrets::PKI.dir()) {}
  ~PkiFolderGuard() { secrets::configure(dir_); }
  PkiFolderGuard(const PkiFolderGuard&) = delete;
  PkiFolderGuard& operator=(const PkiFolderGuard&) = delete;

 private:
  std::filesystem::path dir_;
};

struct FakeTransport : SharedTransport {
  explicit FakeTransport(Json cfg) : cfg(std::move(cfg)) { ++made; }
  void close() override {
    ++closes;
    open = false;
  }
  Json cfg;
  bool open = false;
  int closes = 0;
  static inline int made = 0;
};

struct FakeDriver : Driver {
  explicit FakeDriver(const DeviceConfig& c, std::shared_ptr<SharedTransport> t = nullptr,
                      std::function<bool()> active_fn = nullptr)
      : cfg(c), transport(std::move(t)), active(std::move(active_fn)) {
    name = c.name();
  }
  DriverStatus status() const override {
    return running ? DriverStatus::CONNECTED : DriverStatus::STOPPED;
  }
  asio::awaitable<void> start() override {
    ++starts;
    if (fail_start) throw DriverError(name + ": falhou ao ligar");
    running = true;
    if (auto* t = dynamic_cast<FakeTransport*>(transport.get())) t->open = true;
    co_return;
  }
  asio::awaitable<void> stop() override {
    ++stops;
    running = false;
    if (transport) transport->close();
    if (fail_stop) throw DriverError(name + ": falhou ao parar");
    co_return;
  }
  asio::awaitable<TagValues> read(std::vector<DriverTagPtr>) override { co_return TagValues{}; }
  asio::awaitable<void> write(DriverTagPtr, Value) override { co_return; }
  Json diagnostics() const override {
    return Json{
        {"name", name}, {"driver", cfg.driver()}, {"status", std::string(to_string(status()))}};
  }

  DeviceConfig cfg;
  std::shared_ptr<SharedTransport> transport;
  std::function<bool()> active;
  bool running = false;
  bool fail_start = false;
  bool fail_stop = false;
  int starts = 0;
  int stops = 0;
};

inline FakeDriver& fake(const std::shared_ptr<Driver>& d) { return dynamic_cast<FakeDriver&>(*d); }

// The configuration of a family with a password (as MQTT has), reduced to
// what the registry reads.
inline DeviceConfig password_config(const Json& data) {
  Json d = Json::object();
  if (!data.contains("name") || !data["name"].is_string() ||
      data["name"].get<std::string>().empty()) {
    throw DriverError("Dispositivo sem nome");
  }
  d["name"] = data["name"];
  d["driver"] = data.value("driver", "mqtt");
  d["enabled"] = data.value("enabled", true);
  d["description"] = data.value("description", "");
  d["host"] = data.value("host", "");
  d["password"] = data.value("password", "");
  return DeviceConfig(d, {});
}

// The default kinds plus stand-in drivers for the Modbus names (RTU sharing
// its port) and for "mqtt". A Modbus device whose description is "recusar"
// is refused by its driver, as a driver refuses unusable settings.
inline DriverKinds fake_kinds() {
  DriverKinds k = standard_kinds();
  auto refuse = [](const DeviceConfig& c) {
    if (c.dict().value("description", "") == "recusar") throw DriverError(c.name() + ": recusado");
  };
  for (auto name : {"modbus_tcp", "modbus_rtu_over_tcp"}) {
    k.find(name)->create = [refuse](const DeviceConfig& c, const DriverContext&) {
      refuse(c);
      return std::make_shared<FakeDriver>(c);
    };
  }
  DriverKind* rtu = k.find("modbus_rtu");
  rtu->open_port = [](const DeviceConfig& c) { return std::make_shared<FakeTransport>(c.dict()); };
  rtu->create_on_port = [refuse](const DeviceConfig& c, std::shared_ptr<SharedTransport> t) {
    refuse(c);
    return std::make_shared<FakeDriver>(c, std::move(t));
  };
  rtu->detach = [](Driver& d) { dynamic_cast<FakeDriver&>(d).running = false; };
  DriverKind mqtt;
  mqtt.config = password_config;
  mqtt.create = [](const DeviceConfig& c, const DriverContext& ctx) {
    return std::make_shared<FakeDriver>(c, nullptr, ctx.active);
  };
  k.set("mqtt", std::move(mqtt));
  return k;
}

}  // namespace ox::drivers::fakes
