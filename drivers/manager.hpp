#pragma once
// The device registry: the one owner of the server's devices. It reads and
// writes the devices file, holds one driver per device and each device's
// variable rows, builds drivers by kind (Modbus RTU devices of one serial
// port share one transport), and starts and stops them with the server.
//
// Everything here runs on the event-loop thread; nothing takes a thread
// lock. add, update and remove are serialised by one asynchronous lock.
#include <any>
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drivers/base.hpp"
#include "orvantix/async/service.hpp"
#include "orvantix/async/sync.hpp"

namespace ox::drivers {

inline constexpr std::array<std::string_view, 3> MODBUS_DRIVERS{"modbus_tcp", "modbus_rtu",
                                                                "modbus_rtu_over_tcp"};
inline constexpr std::string_view MODBUS_RTU = "modbus_rtu";
// Every valid driver name; the error for an unknown one lists them.
inline constexpr std::array<std::string_view, 9> DRIVERS{
    "modbus_tcp", "modbus_rtu", "modbus_rtu_over_tcp", "opcua", "s7", "ethernetip", "mqtt",
    "melsec",     "simulator"};
// The settings every device on one serial port must share.
inline constexpr std::array<std::string_view, 4> SERIAL_KEYS{"baudrate", "parity", "stopbits",
                                                             "bytesize"};

// One device's configuration, whatever its family: the record's fields as
// its to_dict gives them (all fields, declared order) and the typed record
// itself for the driver that is built from it.
class DeviceConfig {
 public:
  DeviceConfig();
  DeviceConfig(Json dict, std::any record);
  ~DeviceConfig();
  DeviceConfig(const DeviceConfig&);
  DeviceConfig& operator=(const DeviceConfig&);
  DeviceConfig(DeviceConfig&&) noexcept;
  DeviceConfig& operator=(DeviceConfig&&) noexcept;

  const Json& dict() const { return *dict_; }
  std::string name() const;
  std::string driver() const;
  bool enabled() const;
  // The family's record (SimulatorDeviceConfig, ModbusDeviceConfig, ...), or
  // nullptr when this configuration holds another type.
  template <class T>
  const T* record() const {
    return std::any_cast<T>(&record_);
  }

 private:
  std::unique_ptr<Json> dict_;
  std::any record_;
};

// A connection that the devices of one serial port share (the Modbus RTU
// transport). The registry closes it when the last device of the port goes.
class SharedTransport {
 public:
  virtual ~SharedTransport() = default;
  // Synchronous; harmless when already closed; a later use may open again.
  virtual void close() = 0;
};

// What a driver may ask of its registry while it works.
struct DriverContext {
  // Whether this server works the devices now (false in standby); asks the
  // registry at each call, so a later replacement takes effect.
  std::function<bool()> active;
};

struct Device;

// How the tag model reads the values of a variable definition (a rejected
// value as messages show it, numeric text, switch settings). The device layer
// hands these to the families, so that a family checks its fields as the tag
// model reads values without depending on the tag model.
struct ValueRules {
  std::function<std::string(const Json&)> quoted;
  std::function<std::optional<double>(std::string_view)> parse_number;
  std::function<bool(const Json&, bool fallback)> read_bool;
};

// How devices of one driver name are configured and built, and what the
// device layer needs of the family to keep its variables.
struct DriverKind {
  // The family's configuration from a device map without "variables";
  // throws DriverError for a map that makes no valid configuration.
  std::function<DeviceConfig(const Json& data)> config;
  // A new driver, not started. Empty while this build has no driver for
  // the kind: such devices are refused like an unknown driver.
  std::function<std::shared_ptr<Driver>(const DeviceConfig&, const DriverContext&)> create;

  // Kinds whose devices share one transport per serial port (Modbus RTU)
  // give these three instead of `create`:
  // a new transport on the configuration's port, not opened;
  std::function<std::shared_ptr<SharedTransport>(const DeviceConfig&)> open_port;
  // the driver on a transport it shares;
  std::function<std::shared_ptr<Driver>(const DeviceConfig&, std::shared_ptr<SharedTransport>)>
      create_on_port;
  // marks the driver stopped without closing the shared transport.
  std::function<void(Driver&)> detach;

  // --- the family's device variables ---------------------------------------
  // The kind word its variables carry (the tag model's Variable::type():
  // "sim", "modbus", ...), and the family's name in messages ("Simulador").
  std::string variable_kind;
  std::string display_name;
  // The keys of a checked definition that make the variable's address
  // block, the block stored under `variable_kind`.
  std::vector<std::string> address_keys;
  // Keys that a change never brings into a variable of this family: they
  // are dropped when a change is merged over the variable's definition.
  std::vector<std::string> fixed_keys;
  // Checks the family's fields of the definition `d` of the variable `name`
  // (already normalised) on `dev` and adds them, cleaned, to `out`, which
  // holds the common fields; sets "datatype", and "writable" for families
  // whose variables can be written. Throws DriverError "<name>: ..." (or the
  // driver's own refusal) for a refused definition. Absent: the family's
  // variables are not supported by this build.
  std::function<Json(const Device& dev, const std::string& name, const Json& d, Json out,
                     const ValueRules& rules)>
      clean_variable;
  // The driver tag of a variable, keyed by `path`, from its address block, as
  // the device's driver reads it. Throws DriverError.
  std::function<DriverTagPtr(const Device& dev, std::string path, const Json& address)> build_tag;
  // Whether the device can take writes at `tag` at all (absent: it can); a
  // variable whose tag cannot is made not writable, whatever its row says.
  std::function<bool(const DriverTag& tag)> writable;
  // The value of a variable the moment it exists, before any scan (the
  // simulator computes it from `uptime_s`); nullopt for none. Absent: the
  // family's variables wait for the first scan.
  std::function<std::optional<TagValue>(const Driver& driver, const DriverTag& tag, double uptime_s)>
      first_value;
  // Families whose drivers push their data (MQTT): gives the driver `notify`
  // as its hook for new data unless it has one; the device layer then reads
  // the device's variables shortly after each notice. Absent: the family's
  // variables are read by the scan classes only.
  std::function<void(Driver& driver, std::function<void(const std::string&)> notify)> hook_data;

  bool shares_port() const { return static_cast<bool>(create_on_port); }
  bool buildable() const { return static_cast<bool>(create) || shares_port(); }
};

// The kinds this build knows, by driver name. Each protocol adds its own
// from drivers/<protocol>/kinds.cpp, called by the application assembly.
class DriverKinds {
 public:
  void set(std::string name, DriverKind kind);
  const DriverKind* find(std::string_view name) const;
  DriverKind* find(std::string_view name);
  // The first kind whose variables carry `variable_kind`, or nullptr.
  const DriverKind* of_variables(std::string_view variable_kind) const;

 private:
  std::unordered_map<std::string, DriverKind> kinds_;
};

// The configuration of `data` for the family its "driver" names (absent or
// null: Modbus). Throws DriverError "dispositivo deve ser um objeto", or
// "Driver '<x>' inválido. Opções: ..." for a name this build cannot
// configure; the family's own errors pass through.
DeviceConfig device_config(const Json& data, const DriverKinds& kinds);

// "modbus" for the Modbus names and for an empty value (null, "", false, 0),
// else the name as text.
std::string driver_family(const Json& driver);
std::string driver_family(std::string_view driver);

// A configuration's serial port as a key: trimmed and upper-cased, so that
// "com3 " and "COM3" are one port.
std::string port_key(std::string_view serial_port);

// Runs `coro` under a CPU label of the performance monitor. The monitor is
// not part of this build yet: the label is carried for it and unused.
asio::awaitable<void> tagged(std::string label, asio::awaitable<void> coro);

// The transport of one serial port and the configuration of the device that
// made it (whose serial settings every later device must match).
struct PortLink {
  std::shared_ptr<SharedTransport> transport;
  Json settings;
};

// One registered device.
struct Device {
  std::string name;
  std::shared_ptr<Driver> driver;
  DeviceConfig cfg;
  // The serial port's transport, for kinds that share one.
  std::shared_ptr<PortLink> port;
  // A stored password token that could not be opened at load: written back
  // unchanged until a new password is given, never replaced by an empty one.
  std::string kept_password;
};

// Devices by exact name, in registry order.
class DeviceMap {
 public:
  using const_iterator = std::list<Device>::const_iterator;
  const Device* find(std::string_view name) const;
  Device* find(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  // Replaces a device of that name in its place, else adds it at the end.
  void put(Device d);
  // Adds at the end (a device of that name is taken out first).
  void append(Device d);
  void erase(std::string_view name);
  void clear();

 private:
  std::list<Device> items_;
  std::unordered_map<std::string, std::list<Device>::iterator> index_;
};

// An entry of the devices file that did not build. It stays in the file as
// it was, so a hand edit or a stricter rule never loses a device and its
// variable rows.
struct IgnoredDevice {
  Json entry;
  std::string error;
  // "name" and "driver" of the entry as text (empty when absent).
  std::string name() const;
  std::string driver() const;
};

class DeviceManager : public Service {
 public:
  // Points the certificate store, and with it the key of stored secrets, at
  // the folder "pki" beside the devices file. Reads no file.
  DeviceManager(std::filesystem::path path, DriverKinds kinds);
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  const std::filesystem::path& path() const { return path_; }
  DriverKinds& kinds() { return kinds_; }
  const DriverKinds& kinds() const { return kinds_; }

  // Reads the devices file and registers its devices; starts none. A missing
  // file leaves the registry empty; a file that is not JSON throws. A file
  // whose top level is not a list is set aside as damaged and the registry
  // starts empty. Entries that do not build are logged and kept as ignored.
  void load();
  // Writes the devices file (temporary "<stem>.tmp" beside it, flushed,
  // renamed): registered devices in order, each followed by "variables",
  // passwords as stored secrets, then the ignored entries as they were.
  // File-system errors reach the caller.
  void save();
  // A configuration map as it goes into the file: a non-empty password
  // becomes a stored secret in its place.
  static Json stored(const Json& cfg);

  // One map per device: its configuration and "diagnostics".
  Json list() const;
  // Throws DriverError "Dispositivo '<name>' não existe".
  std::shared_ptr<Driver> get(std::string_view name) const;
  const DeviceConfig& config(std::string_view name) const;
  const DeviceMap& drivers() const { return devices_; }
  // The device's variable rows; an empty list when it has none.
  const Json& variables(std::string_view name) const;

  // A new driver for `cfg`, neither registered nor started. `ignore` is left
  // out of the devices of a serial port (update passes the current name).
  // Throws DriverError.
  std::shared_ptr<Driver> create(const DeviceConfig& cfg,
                                 const std::optional<std::string>& ignore = std::nullopt);

  asio::awaitable<std::shared_ptr<Driver>> add(Json data);
  asio::awaitable<std::shared_ptr<Driver>> update(std::string name, Json data);
  asio::awaitable<void> remove(std::string name);
  // Starts every registered driver at once; the first failure is raised
  // after all have finished. The registry counts as started either way.
  asio::awaitable<void> start_all();
  // Stops every registered driver at once; the first failure is raised after
  // all have finished (the port table then stays).
  asio::awaitable<void> stop_all();
  // Stores a copy of the device's variable rows and saves.
  void set_variables(std::string_view name, const Json& defs);

  bool started() const { return started_; }
  bool active() const { return active_(); }
  void set_active(std::function<bool()> fn) { active_ = std::move(fn); }

  const std::vector<IgnoredDevice>& ignored() const { return ignored_; }
  // Ports with a shared transport in the table.
  std::size_t port_count() const { return serial_.size(); }
  // {"started", "devices", "ports", "ignored": [{"name", "driver", "error"}],
  //  "unreadable_passwords": [names]}
  Json status() const;

 private:
  // The service's start and stop are start_all and stop_all.
  asio::awaitable<void> on_start() override;
  asio::awaitable<void> on_stop() override;

  struct Built {
    std::shared_ptr<Driver> driver;
    std::shared_ptr<PortLink> port;
  };
  Built build(const DeviceConfig& cfg, const std::string* ignore);
  asio::awaitable<void> stop_device(Device dev);
  void drop_ignored(const std::string& name);
  void set_aside_damaged(std::string_view why);

  std::filesystem::path path_;
  DriverKinds kinds_;
  DeviceMap devices_;
  std::unordered_map<std::string, Json> variables_;
  std::unordered_map<std::string, std::shared_ptr<PortLink>> serial_;
  std::vector<IgnoredDevice> ignored_;
  AsyncMutex lock_;
  bool started_ = false;
  // Set when a damaged devices file could not be set aside: it is then
  // never overwritten.
  bool hold_file_ = false;
  std::function<bool()> active_ = [] { return true; };
};

}  // namespace ox::drivers
