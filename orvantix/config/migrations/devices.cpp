// Simulated and Modbus tags (data from before 0.17) become device tags that
// read a variable of a device of the device registry file.
//
// Every conversion is worked out on a copy of the device list first; the
// file is written once, and only then are the tag objects rewritten, so a
// failure leaves both the tags and the file as they were. A tag whose data do
// not allow a sound conversion stays of its old kind, with an error, instead
// of losing its source.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "orvantix/config/migrations/migrations.hpp"
#include "orvantix/config/migrations/internal.hpp"
#include "orvantix/base/text.hpp"

namespace fs = std::filesystem;

namespace ox::config::migrations {

using detail::logger;

namespace {

constexpr std::string_view SIM_DESCRIPTION =
    "Sinais simulados para aulas e testes (criado na migração 0.17)";
constexpr std::string_view RECREATED_DESCRIPTION =
    "Dispositivo Modbus recriado na migração 0.17: confira o driver e a conexão antes de ativar";

// The tag's old data source object: empty when the key reads false (missing,
// null, empty); not valid when it holds something other than an object.
struct Source {
  Json object = Json::object();
  bool valid = true;
};

Source source_of(const Json& tag, const char* key) {
  Source s;
  auto it = tag.find(key);
  if (it == tag.end() || !text::truthy(*it)) return s;
  if (!it->is_object()) {
    s.valid = false;
    return s;
  }
  s.object = *it;
  return s;
}

Json device_record(std::string_view name, std::string_view driver, bool enabled,
                   std::string_view description) {
  Json d = Json::object();
  d["name"] = std::string(name);
  d["driver"] = std::string(driver);
  d["enabled"] = enabled;
  d["description"] = std::string(description);
  d["variables"] = Json::array();
  return d;
}

// The device list and its index by name (the last entry of a name wins).
class Devices {
 public:
  explicit Devices(Json list) : list_(std::move(list)) {
    for (std::size_t i = 0; i < list_.size(); ++i) enter(i);
  }

  Json& list() { return list_; }
  Json* find(const std::string& name) {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &list_[it->second];
  }
  Json& append(Json device) {
    list_.push_back(std::move(device));
    enter(list_.size() - 1);
    return list_.back();
  }

  // `base`, or base_2, base_3, ... when the device's variables already hold
  // that name; the name returned counts as taken from then on. The names of
  // a device are gathered once, so thousands of tags into one device stay
  // linear.
  std::string unique_name(const std::string& device_name, const Json& device,
                          const std::string& base) {
    auto [it, fresh] = taken_.try_emplace(device_name);
    if (fresh) {
      for (const auto& v : device.value("variables", Json::array())) {
        if (!v.is_object()) continue;
        auto n = v.find("name");
        if (n != v.end() && n->is_string()) it->second.insert(n->get<std::string>());
      }
    }
    std::string name = base;
    for (int n = 2; it->second.contains(name); ++n) name = fmt::format("{}_{}", base, n);
    it->second.insert(name);
    return name;
  }

 private:
  void enter(std::size_t i) {
    const Json& d = list_[i];
    if (!d.is_object()) return;
    auto n = d.find("name");
    if (n != d.end() && n->is_string()) index_[n->get<std::string>()] = i;
  }

  Json list_;
  std::unordered_map<std::string, std::size_t> index_;
  // Variable names in use, by device name (a name stands for one device:
  // the one the index holds).
  std::unordered_map<std::string, std::unordered_set<std::string>> taken_;
};

std::string simulator_name(Devices& devices) {
  std::string candidate(SIM_DEVICE);
  int counter = 2;
  for (;;) {
    Json* d = devices.find(candidate);
    if (!d || d->value("driver", Json()) == "simulator") return candidate;
    candidate = fmt::format("{}{}", SIM_DEVICE, counter++);
  }
}

void copy_if_set(Json& var, const Json& from, const char* key) {
  auto it = from.find(key);
  if (it != from.end() && !it->is_null()) var[key] = *it;
}

Json value_or(const Json& from, const char* key, const char* fallback) {
  auto it = from.find(key);
  return it == from.end() ? Json(fallback) : *it;
}

// The scan class a converted tag's variable reads with. Tags older than the
// device registry may still name "Padrao", which the configuration has
// already renamed to "Normal" by the time they are converted; a variable
// left on "Padrao" would name a scan class that no longer exists.
void put_scan_class(Json& var, const Json& tag, const Json* scan_classes) {
  auto it = tag.find("scan_class");
  if (it == tag.end() || !text::truthy(*it)) return;
  if (*it == "Padrao" && scan_classes && scan_classes->is_object() &&
      !scan_classes->contains("Padrao") && scan_classes->contains("Normal")) {
    var["scan_class"] = "Normal";
    return;
  }
  var["scan_class"] = *it;
}

Json sim_variable(const Json& tag, const Json& sim, std::string name, const Json* scan_classes) {
  Json var = Json::object();
  var["name"] = std::move(name);
  var["func"] = value_or(sim, "func", "sine");
  copy_if_set(var, sim, "min");
  copy_if_set(var, sim, "max");
  copy_if_set(var, sim, "period_s");
  auto dt = tag.find("datatype");
  if (dt != tag.end() && (*dt == "Float" || *dt == "Int" || *dt == "Bool")) var["datatype"] = *dt;
  put_scan_class(var, tag, scan_classes);
  return var;
}

Json modbus_variable(const Json& tag, const Json& m, std::string name, const Json* scan_classes) {
  Json var = Json::object();
  var["name"] = std::move(name);
  var["address"] = value_or(m, "address", "");
  var["data_type"] = value_or(m, "data_type", "uint16");
  var["byte_order"] = value_or(m, "byte_order", "ABCD");
  auto w = tag.find("writable");
  var["writable"] = w != tag.end() && text::truthy(*w);
  auto unit = m.find("unit_id");
  if (unit != m.end() && !unit->is_null() && *unit != "") var["unit_id"] = *unit;
  put_scan_class(var, tag, scan_classes);
  return var;
}

Json converted_tag(const Json& old, const std::string& device, const std::string& variable) {
  Json t = Json::object();
  for (auto key : TAG_KEEP) {
    auto it = old.find(key);
    if (it != old.end()) t[std::string(key)] = *it;
  }
  t["kind"] = "device";
  auto dt = old.find("datatype");
  t["datatype"] = dt != old.end() && text::truthy(*dt) ? *dt : Json("Float");
  Json src = Json::object();
  src["device"] = device;
  src["variable"] = variable;
  t["source"] = std::move(src);
  return t;
}

struct Planned {
  Json* tag;
  Json converted;
};

}  // namespace

std::string var_name(std::string_view path, std::string_view device) {
  const std::string prefix = std::string(device) + "/";
  if (path.starts_with(prefix)) return std::string(path.substr(prefix.size()));
  return std::string(path);
}

bool migrate_device_tags(Json& defs, const fs::path& devices_file, const Json* scan_classes) {
  std::vector<Json*> old_tags;
  if (defs.is_array()) {
    for (auto& t : defs) {
      if (!t.is_object()) continue;
      auto k = t.find("kind");
      if (k != t.end() && (*k == "sim" || *k == "modbus")) old_tags.push_back(&t);
    }
  }
  if (old_tags.empty()) return false;

  bool file_exists = false;
  Json content = Json::array();
  try {
    file_exists = fs::exists(devices_file);
    if (file_exists) content = read(devices_file);
  } catch (const std::exception& e) {
    logger().error("migração 0.17: não foi possível ler {}: {}", devices_file.string(), e.what());
    return false;
  }
  // Rewriting a file whose content is not a device list would throw that
  // content away; it is left for the user to repair instead.
  if (!content.is_array()) {
    logger().error("migração 0.17: não foi possível ler {}: {}", devices_file.string(),
                   "o conteúdo não é uma lista de dispositivos");
    return false;
  }

  Devices devices(std::move(content));
  std::optional<std::string> sim_device;  // chosen on the first simulated tag
  std::vector<Planned> planned;

  for (Json* tag : old_tags) {
    const bool is_sim = (*tag)["kind"] == "sim";
    const auto path_it = tag->find("path");
    const std::string path =
        path_it != tag->end() && text::truthy(*path_it) ? detail::py_str(*path_it) : std::string();
    auto refuse = [&](const std::string& why) {
      logger().error("migração 0.17: a tag {} não foi convertida: {}", path, why);
    };

    const Source src = source_of(*tag, is_sim ? "sim" : "modbus");
    if (!src.valid) {
      refuse(fmt::format("o campo {} não é um objeto", is_sim ? "sim" : "modbus"));
      continue;
    }

    std::string device_name;
    if (is_sim) {
      if (!sim_device) {
        sim_device = simulator_name(devices);
        if (!devices.find(*sim_device))
          devices.append(device_record(*sim_device, "simulator", true, SIM_DESCRIPTION));
      }
      device_name = *sim_device;
    } else {
      auto dev = src.object.find("device");
      if (dev == src.object.end() || !dev->is_string() ||
          dev->get_ref<const std::string&>().empty()) {
        refuse("a tag Modbus não diz de qual dispositivo é");
        continue;
      }
      device_name = dev->get<std::string>();
    }

    Json* device = devices.find(device_name);
    if (device) {
      auto vars = device->find("variables");
      if (vars != device->end() && !vars->is_null() && !vars->is_array()) {
        refuse(fmt::format("as variáveis do dispositivo {} não são uma lista", device_name));
        continue;
      }
    } else {
      // The tag's address, data type and unit live only in the tag; a
      // disabled device keeps them until the user sets the connection up.
      device =
          &devices.append(device_record(device_name, "modbus_tcp", false, RECREATED_DESCRIPTION));
      logger().warning(
          "migração 0.17: o dispositivo Modbus {} não existia; foi criado desativado para guardar "
          "as variáveis das tags",
          device_name);
    }

    Json& vars = (*device)["variables"];
    if (vars.is_null()) vars = Json::array();
    const std::string base = var_name(path, device_name);
    const std::string name = devices.unique_name(device_name, *device, base);
    vars.push_back(is_sim ? sim_variable(*tag, src.object, name, scan_classes)
                          : modbus_variable(*tag, src.object, name, scan_classes));
    planned.push_back({tag, converted_tag(*tag, device_name, name)});
  }

  if (planned.empty()) return false;

  if (file_exists) {
    const fs::path folder = devices_file.parent_path() / "backup";
    fs::create_directories(folder);
    detail::copy_with_times(devices_file, folder / (devices_file.stem().string() + "_antes_0.17" +
                                                    devices_file.extension().string()));
  }
  write(devices_file, devices.list());
  for (auto& p : planned) *p.tag = std::move(p.converted);
  logger().info("migração 0.17: {} tag(s) simulada(s)/Modbus viraram variáveis de dispositivo",
                planned.size());
  return true;
}

}  // namespace ox::config::migrations
