#include "drivers/manager.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "drivers/manager_text.hpp"
#include "orvantix/secrets/pki.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/base/text.hpp"
#include "drivers/manager_internal.hpp"

namespace ox::drivers {

namespace fs = std::filesystem;

namespace {

using detail::logger;

log::Extra group_of(const Json& driver) { return log::Extra{"devices." + driver_family(driver)}; }

std::string drivers_text() {
  std::string out;
  for (const auto d : DRIVERS) {
    if (!out.empty()) out += ", ";
    out += d;
  }
  return out;
}

[[noreturn]] void throw_unknown_driver(const Json& driver) {
  throw DriverError(
      fmt::format("Driver '{}' inválido. Opções: {}", value_text(driver), drivers_text()));
}

bool is_modbus(std::string_view d) {
  for (const auto m : MODBUS_DRIVERS) {
    if (d == m) return true;
  }
  return false;
}

using detail::throw_missing;

// The temporary file of a save: the devices file's extension replaced.
fs::path temp_path(fs::path p) { return p.replace_extension(".tmp"); }

}  // namespace

namespace detail {

log::Logger& logger() { return log::get("orvantix.drivers"); }

void throw_missing(std::string_view name) {
  throw DriverError(fmt::format("Dispositivo '{}' não existe", name));
}

}  // namespace detail

// --- DeviceConfig -----------------------------------------------------------

DeviceConfig::DeviceConfig() : dict_(std::make_unique<Json>(Json::object())) {}
DeviceConfig::DeviceConfig(Json dict, std::any record)
    : dict_(std::make_unique<Json>(std::move(dict))), record_(std::move(record)) {}
DeviceConfig::~DeviceConfig() = default;
DeviceConfig::DeviceConfig(const DeviceConfig& o)
    : dict_(std::make_unique<Json>(*o.dict_)), record_(o.record_) {}
DeviceConfig& DeviceConfig::operator=(const DeviceConfig& o) {
  if (this != &o) {
    dict_ = std::make_unique<Json>(*o.dict_);
    record_ = o.record_;
  }
  return *this;
}
DeviceConfig::DeviceConfig(DeviceConfig&& o) noexcept
    : dict_(std::exchange(o.dict_, std::make_unique<Json>(Json::object()))),
      record_(std::move(o.record_)) {}
DeviceConfig& DeviceConfig::operator=(DeviceConfig&& o) noexcept {
  if (this != &o) {
    dict_.swap(o.dict_);
    record_ = std::move(o.record_);
  }
  return *this;
}

std::string DeviceConfig::name() const {
  auto it = dict_->find("name");
  return it != dict_->end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string DeviceConfig::driver() const {
  auto it = dict_->find("driver");
  return it != dict_->end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool DeviceConfig::enabled() const {
  auto it = dict_->find("enabled");
  return it == dict_->end() || !it->is_boolean() || it->get<bool>();
}

// --- kinds --------------------------------------------------------------------

void DriverKinds::set(std::string name, DriverKind kind) {
  kinds_[std::move(name)] = std::move(kind);
}

const DriverKind* DriverKinds::find(std::string_view name) const {
  auto it = kinds_.find(std::string(name));
  return it == kinds_.end() ? nullptr : &it->second;
}

DriverKind* DriverKinds::find(std::string_view name) {
  auto it = kinds_.find(std::string(name));
  return it == kinds_.end() ? nullptr : &it->second;
}

const DriverKind* DriverKinds::of_variables(std::string_view variable_kind) const {
  for (const auto& [name, kind] : kinds_)
    if (kind.variable_kind == variable_kind) return &kind;
  return nullptr;
}

DeviceConfig device_config(const Json& data, const DriverKinds& kinds) {
  if (!data.is_object()) throw DriverError("dispositivo deve ser um objeto");
  Json copy = data;
  copy.erase("variables");
  const Json driver = copy.contains("driver") ? copy["driver"] : Json(nullptr);
  const DriverKind* kind = nullptr;
  if (driver.is_null()) {
    kind = kinds.find(MODBUS_DRIVERS[0]);
  } else if (driver.is_string()) {
    const auto& d = driver.get_ref<const std::string&>();
    // Exact names only: "Modbus_TCP" and "" are no driver.
    for (const auto known : DRIVERS) {
      if (d == known) kind = kinds.find(d);
    }
  }
  if (!kind || !kind->config) throw_unknown_driver(driver);
  return kind->config(copy);
}

std::string driver_family(const Json& driver) {
  if (!text::truthy(driver)) return "modbus";
  if (driver.is_string())
    return driver_family(std::string_view(driver.get_ref<const std::string&>()));
  return value_text(driver);
}

std::string driver_family(std::string_view driver) {
  if (driver.empty() || is_modbus(driver)) return "modbus";
  return std::string(driver);
}

std::string port_key(std::string_view serial_port) { return text::upper(text::strip(serial_port)); }

asio::awaitable<void> tagged(std::string label, asio::awaitable<void> coro) {
  (void)label;
  co_await std::move(coro);
}

// --- DeviceMap ----------------------------------------------------------------

const Device* DeviceMap::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &*it->second;
}

Device* DeviceMap::find(std::string_view name) {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &*it->second;
}

void DeviceMap::put(Device d) {
  if (auto it = index_.find(d.name); it != index_.end()) {
    *it->second = std::move(d);
    return;
  }
  const std::string name = d.name;
  items_.push_back(std::move(d));
  index_[name] = std::prev(items_.end());
}

void DeviceMap::append(Device d) {
  erase(d.name);
  put(std::move(d));
}

void DeviceMap::erase(std::string_view name) {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return;
  items_.erase(it->second);
  index_.erase(it);
}

void DeviceMap::clear() {
  index_.clear();
  items_.clear();
}

std::string IgnoredDevice::name() const {
  if (!entry.is_object() || !entry.contains("name")) return {};
  return value_text(entry["name"]);
}

std::string IgnoredDevice::driver() const {
  if (!entry.is_object() || !entry.contains("driver") || entry["driver"].is_null()) return {};
  return value_text(entry["driver"]);
}

// --- DeviceManager: file -------------------------------------------------------

DeviceManager::DeviceManager(fs::path path, DriverKinds kinds)
    : Service("dispositivos"), path_(std::move(path)), kinds_(std::move(kinds)) {
  secrets::configure(path_.parent_path() / "pki");
}

DeviceManager::~DeviceManager() = default;

asio::awaitable<void> DeviceManager::on_start() { co_await start_all(); }

asio::awaitable<void> DeviceManager::on_stop() { co_await stop_all(); }

void DeviceManager::load() {
  std::error_code ec;
  if (!fs::exists(path_, ec)) return;
  const Json doc = json::parse(files::read_bytes(path_));
  if (!doc.is_array()) {
    // Valid JSON that is no list: treating it as an empty list would let the
    // next save overwrite whatever it holds, and raising would stop the
    // server from starting. It is set aside like a damaged file instead.
    set_aside_damaged("não é uma lista de dispositivos");
    return;
  }

  for (const Json& raw : doc) {
    Json entry = raw;
    std::string kept;
    if (entry.is_object() && entry.contains("password") && text::truthy(entry["password"])) {
      const Json& pw = entry["password"];
      const std::string token = pw.is_string() ? pw.get<std::string>() : value_text(pw);
      if (token.starts_with(secrets::ENC_PREFIX)) {
        try {
          entry["password"] = secrets::PKI.decrypt(token);
        } catch (const std::exception& e) {
          logger().error(group_of(entry.value("driver", Json())),
                         "Dispositivo {}: {} – digite a senha de novo",
                         value_text(entry.value("name", Json())), e.what());
          entry["password"] = "";
          kept = token;
        }
      }
    }
    try {
      DeviceConfig cfg = device_config(entry, kinds_);
      Built b = build(cfg, nullptr);
      Json vars = Json::array();
      if (auto it = entry.find("variables"); it != entry.end() && it->is_array()) {
        for (const auto& row : *it) {
          if (row.is_object()) vars.push_back(row);
        }
      }
      const std::string name = cfg.name();
      devices_.put(
          Device{name, std::move(b.driver), std::move(cfg), std::move(b.port), std::move(kept)});
      variables_[name] = std::move(vars);
    } catch (const std::exception& e) {
      const Json driver = raw.is_object() ? raw.value("driver", Json()) : Json();
      logger().error(group_of(driver), "Dispositivo ignorado em {}: {}", path_.string(), e.what());
      ignored_.push_back(IgnoredDevice{raw, e.what()});
    }
  }
}

void DeviceManager::set_aside_damaged(std::string_view why) {
  const std::string damaged = path_.filename().string() + ".estragado-" +
                              files::local_time_text(files::Clock::now(), "%Y%m%d-%H%M%S");
  const fs::path target = path_.parent_path() / damaged;
  std::error_code ec;
  if (fs::exists(target, ec)) {
    ec = std::make_error_code(std::errc::file_exists);
  } else {
    fs::rename(path_, target, ec);
  }
  if (ec) {
    hold_file_ = true;
    logger().error(group_of(Json()),
                   "arquivo de dispositivos estragado {}: {}; não foi possível guardá-lo ({}) – "
                   "o arquivo não será regravado até ser corrigido",
                   path_.string(), why, ec.message());
    return;
  }
  logger().error(group_of(Json()),
                 "arquivo de dispositivos estragado {}: {} – guardado como {}; a lista de "
                 "dispositivos começa vazia",
                 path_.string(), why, damaged);
}

Json DeviceManager::stored(const Json& cfg) {
  auto it = cfg.find("password");
  if (it == cfg.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return cfg;
  Json out = cfg;
  // In memory the password is always plain, even one that happens to begin
  // with the stored-secret prefix, so it is always protected.
  out["password"] = secrets::PKI.encrypt_plain(it->get_ref<const std::string&>());
  return out;
}

void DeviceManager::save() {
  if (hold_file_) {
    throw DriverError(fmt::format(
        "o arquivo de dispositivos {} está estragado e não será sobrescrito; corrija-o ou "
        "remova-o",
        path_.string()));
  }
  // The variable rows are lent to the document and given back afterwards,
  // also when the write fails: copying them would double the cost of a
  // save, which runs on the loop after every change of a device's variables.
  Json out = Json::array();
  std::vector<Json*> lent;
  struct GiveBack {
    Json& out;
    std::vector<Json*>& lent;
    ~GiveBack() {
      for (std::size_t i = 0; i < lent.size(); ++i) {
        if (lent[i]) *lent[i] = std::move(out[i]["variables"]);
      }
    }
  } give_back{out, lent};
  out.get_ref<Json::array_t&>().reserve(devices_.size() + ignored_.size());
  lent.reserve(devices_.size());
  for (const Device& d : devices_) {
    Json item = stored(d.cfg.dict());
    if (!d.kept_password.empty()) {
      auto pw = item.find("password");
      if (pw != item.end() && pw->is_string() && pw->get_ref<const std::string&>().empty()) {
        *pw = d.kept_password;
      }
    }
    auto rows = variables_.find(d.name);
    if (rows != variables_.end()) {
      item["variables"] = std::move(rows->second);
      out.push_back(std::move(item));
      lent.push_back(&rows->second);
    } else {
      item["variables"] = Json::array();
      out.push_back(std::move(item));
      lent.push_back(nullptr);
    }
  }
  for (const auto& ig : ignored_) out.push_back(ig.entry);
  files::WriteOptions opts;
  opts.tmp = temp_path(path_);
  files::atomic_write_json(path_, out, {}, opts);
}

// --- DeviceManager: lookups ----------------------------------------------------

Json DeviceManager::list() const {
  Json out = Json::array();
  for (const Device& d : devices_) {
    Json item = d.cfg.dict();
    item["diagnostics"] = d.driver->diagnostics();
    out.push_back(std::move(item));
  }
  return out;
}

std::shared_ptr<Driver> DeviceManager::get(std::string_view name) const {
  const Device* d = devices_.find(name);
  if (!d) throw_missing(name);
  return d->driver;
}

const DeviceConfig& DeviceManager::config(std::string_view name) const {
  const Device* d = devices_.find(name);
  if (!d) throw_missing(name);
  return d->cfg;
}

const Json& DeviceManager::variables(std::string_view name) const {
  static const Json empty = Json::array();
  auto it = variables_.find(std::string(name));
  return it == variables_.end() ? empty : it->second;
}

Json DeviceManager::status() const {
  Json j = Json::object();
  j["started"] = started_;
  j["devices"] = devices_.size();
  j["ports"] = serial_.size();
  Json ign = Json::array();
  for (const auto& ig : ignored_) {
    Json r = Json::object();
    r["name"] = ig.name();
    r["driver"] = ig.driver();
    r["error"] = ig.error;
    ign.push_back(std::move(r));
  }
  j["ignored"] = std::move(ign);
  Json unreadable = Json::array();
  for (const Device& d : devices_) {
    if (!d.kept_password.empty()) unreadable.push_back(d.name);
  }
  j["unreadable_passwords"] = std::move(unreadable);
  return j;
}

void DeviceManager::set_variables(std::string_view name, const Json& defs) {
  if (!devices_.contains(name)) throw_missing(name);
  Json rows = Json::array();
  if (defs.is_array()) {
    for (const auto& row : defs) rows.push_back(row);
  }
  variables_[std::string(name)] = std::move(rows);
  save();
}

void DeviceManager::drop_ignored(const std::string& name) {
  std::erase_if(ignored_, [&](const IgnoredDevice& ig) {
    if (ig.name() != name) return false;
    logger().warning(group_of(ig.entry.is_object() ? ig.entry.value("driver", Json()) : Json()),
                     "Dispositivo ignorado {} substituído pelo novo dispositivo de mesmo nome",
                     name);
    return true;
  });
}

}  // namespace ox::drivers
