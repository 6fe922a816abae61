#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/engine_state.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvantix/async/serial_writer.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/collections.hpp"
#include "orvantix/tags/derived.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/tags/internal.hpp"

namespace ox::tags {

namespace {

// The reference runtime's str() of a value, for messages.
std::string py_str(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return text::float_to_text(v.get<double>());
  return to_text(v);
}

// int() of a scan-class period: numbers truncated toward zero, texts of a
// whole decimal number (blanks around, sign, "_" between digits). nullopt:
// does not convert; a whole number beyond 64 bits gives INT64_MAX/MIN,
// which the range check then refuses.
std::optional<std::int64_t> period_int(const Json& v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>() > static_cast<std::uint64_t>(kMax) ? kMax : v.get<std::int64_t>();
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    if (d >= 9.2e18) return kMax;
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  if (!v.is_string()) return std::nullopt;
  const std::string s = text::strip(v.get_ref<const std::string&>());
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size()) return std::nullopt;
  std::int64_t out = 0;
  bool big = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      if (i + 1 >= s.size() || !(s[i - 1] >= '0' && s[i - 1] <= '9') || !(s[i + 1] >= '0' && s[i + 1] <= '9'))
        return std::nullopt;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    if (out > (kMax - 9) / 10)
      big = true;
    else
      out = out * 10 + (c - '0');
  }
  if (big) return neg ? std::numeric_limits<std::int64_t>::min() : kMax;
  return neg ? -out : out;
}

template <class F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    logger().exception(e, "{}", what);
  }
}

}  // namespace

// --- collections -------------------------------------------------------------

MemoryCollections::MemoryCollections() { entries.push_back({std::string(DEFAULT_COLLECTION), true, nullptr}); }

std::optional<std::string> MemoryCollections::find(std::string_view name) const {
  for (const auto& e : entries)
    if (e.name == name && name != text::lower(SYSTEM_COLLECTION)) return e.name;
  const std::string want = text::lower(text::strip(name));
  if (want == text::lower(SYSTEM_COLLECTION)) return std::string(SYSTEM_COLLECTION);
  for (const auto& e : entries)
    if (text::lower(e.name) == want) return e.name;
  return std::nullopt;
}

Json MemoryCollections::remote(std::string_view name) const {
  auto n = find(name);
  if (!n) return nullptr;
  for (const auto& e : entries)
    if (e.name == *n) return e.remote;
  return nullptr;
}

bool MemoryCollections::is_enabled(std::string_view name) const {
  auto n = find(name);
  if (!n || *n == SYSTEM_COLLECTION) return true;
  for (const auto& e : entries)
    if (e.name == *n) return e.enabled;
  return true;
}

bool read_bool(const Json& v, bool fallback) {
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return fallback;
  if (v.is_string()) {
    const std::string w = text::lower(text::strip(v.get_ref<const std::string&>()));
    return !(w == "0" || w == "false" || w == "nao" || w == "não" || w == "no" || w == "off");
  }
  if (v.is_number_float()) return v.get<double>() != 0.0;
  return text::truthy(v);
}

// --- construction --------------------------------------------------------------

TagEngine::TagEngine(const Json& classes, std::shared_ptr<CollectionRegistry> colls)
    : Service("tags"),
      state_(std::make_unique<State>()),
      paths_(state_->tags_by_path),
      ids_(state_->tags_by_id),
      vars_(state_->variables),
      insts_(state_->instances),
      vt_index_(state_->vt_index),
      inst_tags_(state_->inst_tags) {
  paths_.index_folders();
  if (!text::truthy(classes) || !classes.is_object())
    throw InvalidValue("é preciso ao menos um Device Update Rate");
  for (const auto& [name, value] : classes.items()) {
    const std::int64_t ms = validate_scan_class(Json(name), value);
    scan_classes.emplace_back(name, ms);
  }
  if (!colls) {
    auto own = std::make_shared<TagCollections>();
    own->load();
    colls = std::move(own);
  }
  collections = std::move(colls);
  t0_ = monotonic_s();
  derived = std::make_unique<DerivedTags>(*this);
}

TagEngine::~TagEngine() {
  // The halves leave while the maps they reach are still here.
  derived.reset();
  device_io_.reset();
}

void TagEngine::install_device_io(std::unique_ptr<DeviceIoPort> port) {
  if (device_io_) throw std::logic_error("o motor de tags já tem a camada de dispositivos");
  device_io_ = std::move(port);
}

std::unique_ptr<DeviceIoPort> TagEngine::remove_device_io() noexcept { return std::move(device_io_); }

void TagEngine::install_derived(DerivedPort& port) {
  if (derived_port_ && derived_port_ != &port)
    throw std::logic_error("o motor de tags já tem a metade das tags derivadas");
  derived_port_ = &port;
}

void TagEngine::remove_derived(const DerivedPort& port) noexcept {
  if (derived_port_ == &port) derived_port_ = nullptr;
}

void TagEngine::install_remote(RemotePort& port) {
  if (remote_port_ && remote_port_ != &port)
    throw std::logic_error("o motor de tags já tem a metade das tags remotas");
  remote_port_ = &port;
}

void TagEngine::remove_remote(const RemotePort& port) noexcept {
  if (remote_port_ == &port) remote_port_ = nullptr;
}

std::int64_t TagEngine::validate_scan_class(const Json& name, const Json& ms) {
  const std::string text_name = name.is_string() ? name.get<std::string>() : py_str(name);
  if (!scan_name_match(text_name))
    throw TagError("bad_value", "nome de Device Update Rate inválido (letras, números, _ e -)");
  auto v = period_int(ms);
  if (!v) throw TagError("bad_value", "taxa deve ser um número inteiro em ms");
  if (*v < 50 || *v > 3600000) throw TagError("bad_value", "taxa deve estar entre 50 ms e 3.600.000 ms");
  return *v;
}

std::string TagEngine::default_scan_class() const {
  for (const char* preferred : {"Normal", "Padrao"})
    for (const auto& [name, ms] : scan_classes)
      if (name == preferred) return name;
  return scan_classes.empty() ? std::string("Normal") : scan_classes.front().first;
}

double TagEngine::uptime_s() const { return monotonic_s() - t0_; }

// --- registry ------------------------------------------------------------------

void TagEngine::register_tag(const TagPtr& tag) {
  paths_.set(tag->path, tag);
  ids_.set(tag->id, tag);
}

TagPtr TagEngine::add_tag(const Json& d, bool notify, bool strict) {
  TagPtr tag = build_tag(d, next_id_, strict);
  if (paths_.contains(tag->path)) throw TagError("conflict", "já existe uma tag em " + tag->path);
  if (auto inst = inside_instance(tag->path))
    throw TagError("conflict", tag->path + " fica dentro da instância " + *inst + ": acrescente o membro no UDT");
  if (strict && derived_port_) derived_port_->check_cycle(tag);
  ++next_id_;
  register_tag(tag);
  defs_[tag->id] = PackedDef::pack(d);
  if (notify) {
    if (is_derived_kind(tag->kind) && derived_port_) derived_port_->recalc_quiet(tag);
    notify_struct("added", tag);
    logger().info("tag criada: {}", tag->path);
  }
  return tag;
}

void TagEngine::load(const Json& defs) {
  // Device tags find their variables when they are built.
  if (device_io_) device_io_->load_variables();
  if (!defs.is_array()) {
    // Not a list of definitions: kept as it is, so a save does not erase it.
    if (!defs.is_null()) {
      logger().error("definições de tags ignoradas: a lista esperada não foi encontrada");
      kept_.push_back(std::make_shared<const Json>(defs));
    }
    return;
  }
  paths_.reserve(paths_.size() + defs.size());
  defs_.reserve(defs_.size() + defs.size());
  for (const auto& d : defs) {
    const Json path = d.is_object() ? d.value("path", Json()) : Json();
    if (d.is_object() && d.contains("kind") && d["kind"] == "instance") {
      // An instance whose members cannot be built stays registered without
      // them; one that cannot be registered at all is kept for the export,
      // so that a save never erases it from the file.
      std::string why;
      try {
        add_instance(d, false, false);
        continue;
      } catch (const TagError& e) {
        why = e.message();
      } catch (const InvalidValue& e) {
        why = e.what();
      }
      logger().error("instância ignorada {}: {}", py_str(path), why);
      kept_.push_back(std::make_shared<const Json>(d));
      continue;
    }
    try {
      add_tag(d, false, false);
    } catch (const std::invalid_argument& e) {
      logger().error("tag ignorada {}: {}", py_str(path), e.what());
      kept_.push_back(std::make_shared<const Json>(d));
    } catch (const Error& e) {
      logger().error("tag ignorada {}: {}", py_str(path), e.message());
      kept_.push_back(std::make_shared<const Json>(d));
    }
  }
  adopt_reference_datatypes();
  if (derived_port_ && !ids_.derived().empty()) derived_port_->recalc_loaded();
  if (!kept_.empty())
    logger().warning("{} definição(ões) de tags não carregada(s): mantida(s) no arquivo sem alteração",
                     kept_.size());
  logger().info("{} tags carregadas, {} variáveis de dispositivo", paths_.size(), vars_.size());
}

// A reference tag takes its target's datatype. While loading, a reference
// that precedes its target in the file could not see it; settle every
// reference once all tags exist (chains settle in as many passes as hops).
void TagEngine::adopt_reference_datatypes() {
  std::vector<TagPtr> refs;
  for (std::int64_t id : ids_.derived()) {
    const TagPtr& t = *ids_.find(id);
    if (t->kind == "reference") refs.push_back(t);
  }
  for (std::size_t pass = 0; pass <= refs.size(); ++pass) {
    bool changed = false;
    for (const TagPtr& t : refs) {
      if (!t->reference.is_object() || !t->reference.contains("path")) continue;
      TagPtr* target = paths_.find(t->reference["path"].get<std::string>());
      if (!target || (*target)->datatype == t->datatype) continue;
      t->datatype = (*target)->datatype;
      if (!t->value.is_null()) {
        try {
          t->value = t->coerce(t->value);
        } catch (const std::invalid_argument&) {
          t->value = nullptr;
        }
      }
      changed = true;
    }
    if (!changed) break;
  }
}

TagPtr TagEngine::add_system_tag(std::string_view path, std::string datatype, std::string description, Json value,
                                 bool notify) {
  std::string p;
  if (!path.empty() && path.front() == '[')
    p = normalize_path(path);
  else
    p = full_path(SYSTEM_COLLECTION, split_path(path).second);
  if (paths_.contains(p)) throw TagError("conflict", "já existe uma tag em " + p);
  auto tag = std::make_shared<Tag>();
  tag->id = next_id_++;
  tag->path = std::move(p);
  tag->kind = std::string(SYSTEM_KIND);
  tag->datatype = std::move(datatype);
  tag->description = std::move(description);
  tag->writable = false;
  tag->value = std::move(value);
  tag->quality = Quality::GOOD;
  tag->timestamp = now_ms();
  register_tag(tag);
  if (notify) notify_struct("added", tag);
  return tag;
}

void TagEngine::remove_system_tag(std::string_view path) {
  TagPtr* found = paths_.find(path);
  if (!found || (*found)->kind != SYSTEM_KIND) return;
  TagPtr tag = *found;
  paths_.erase(tag->path);
  ids_.erase(tag->id);
  notify_struct("removed", tag);
}

TagPtr TagEngine::get(const Json& ref) const {
  if (ref.is_number_integer()) {
    if (ref.is_number_unsigned() &&
        ref.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw TagError("not_found", "tag não encontrada: " + py_str(ref));
    if (const TagPtr* t = ids_.find(ref.get<std::int64_t>())) return *t;
    throw TagError("not_found", "tag não encontrada: " + py_str(ref));
  }
  if (TagPtr* t = paths_.find(ref)) return *t;
  throw TagError("not_found", "tag não encontrada: " + py_str(ref));
}

TagPtr TagEngine::get(std::int64_t id) const {
  if (const TagPtr* t = ids_.find(id)) return *t;
  throw TagError("not_found", "tag não encontrada: " + std::to_string(id));
}

TagPtr TagEngine::get(std::string_view path) const {
  if (TagPtr* t = paths_.find(path)) return *t;
  throw TagError("not_found", "tag não encontrada: " + std::string(path));
}

std::vector<TagPtr> TagEngine::all_tags() const {
  std::vector<TagPtr> out;
  out.reserve(ids_.size());
  for (const auto& [id, t] : ids_) out.push_back(t);
  return out;
}

std::optional<std::string> TagEngine::inside_instance(std::string_view path) const {
  if (insts_.empty()) return std::nullopt;
  auto [coll, rel] = split_path(path);
  std::size_t pos = 0;
  for (;;) {
    const auto slash = rel.find('/', pos);
    const std::string candidate = full_path(coll, std::string_view(rel).substr(0, slash));
    if (insts_.contains(candidate)) return candidate;
    if (slash == std::string::npos) return std::nullopt;
    pos = slash + 1;
  }
}

Json TagEngine::export_defs() const {
  // A tag's definition is unpacked only when it is written out.
  struct Item {
    std::string key;
    const Json* def = nullptr;
    const PackedDef* packed = nullptr;
  };
  std::vector<Item> items;
  items.reserve(ids_.size() + insts_.size() + kept_.size());
  for (const auto& [id, tag] : ids_) {
    auto it = defs_.find(id);
    if (it != defs_.end()) items.push_back({text::lower(tag->path), nullptr, &it->second});
  }
  std::vector<Json> inst_defs;
  inst_defs.reserve(insts_.size());
  for (const auto& [key, rec] : insts_) {
    inst_defs.push_back(instance_def(*rec));
    items.push_back({text::lower(key), &inst_defs.back()});
  }
  for (const auto& rec : kept_) {
    std::string key;
    if (rec->is_object()) key = text::lower(normalize_path(rec->value("path", Json())));
    items.push_back({std::move(key), rec.get()});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(items.size());
  for (const auto& it : items) out.push_back(it.packed != nullptr ? it.packed->unpack() : *it.def);
  return out;
}

// --- listeners -----------------------------------------------------------------

ListenerId TagEngine::add_listener(Listener cb) {
  auto list = std::make_shared<std::vector<Registered<Listener>>>(*listeners_);
  list->push_back({next_listener_, std::move(cb)});
  listeners_ = std::move(list);
  return next_listener_++;
}

void TagEngine::remove_listener(ListenerId id) {
  auto it = std::find_if(listeners_->begin(), listeners_->end(), [id](const auto& r) { return r.id == id; });
  if (it == listeners_->end()) return;
  auto list = std::make_shared<std::vector<Registered<Listener>>>(*listeners_);
  list->erase(list->begin() + (it - listeners_->begin()));
  listeners_ = std::move(list);
}

ListenerId TagEngine::add_struct_listener(StructListener cb) {
  struct_listeners_.push_back({next_listener_, std::move(cb)});
  return next_listener_++;
}

void TagEngine::remove_struct_listener(ListenerId id) {
  auto it = std::find_if(struct_listeners_.begin(), struct_listeners_.end(),
                         [id](const auto& r) { return r.id == id; });
  if (it != struct_listeners_.end()) struct_listeners_.erase(it);
}

ListenerId TagEngine::add_alarm_pri_listener(Listener cb) {
  apri_listeners_.push_back({next_listener_, std::move(cb)});
  return next_listener_++;
}

ListenerId TagEngine::add_var_listener(VarListener cb) {
  var_listeners_.push_back({next_listener_, std::move(cb)});
  return next_listener_++;
}

// A round works on the list as it was when it began: a listener may add or
// remove listeners while it runs without disturbing this round. The value
// list is shared rather than copied, since this runs for every change.
void TagEngine::notify_value(const TagPtr& tag) {
  const auto list = listeners_;
  for (const auto& r : *list) guarded("erro em listener de tag", [&] { r.cb(tag); });
  if (!ids_.derived().empty() && derived_port_) {
    try {
      derived_port_->value_changed(tag);
    } catch (const std::exception& e) {
      logger().exception(e, "erro ao recalcular as tags que dependem de {}", tag->path);
    }
  }
}

void TagEngine::notify_struct(std::string_view event, const TagPtr& tag) {
  const auto list = struct_listeners_;
  for (const auto& r : list) guarded("erro em listener de estrutura", [&] { r.cb(event, tag); });
  if (!ids_.derived().empty() && derived_port_) {
    try {
      derived_port_->structure_changed(event, tag);
    } catch (const std::exception& e) {
      logger().exception(e, "erro ao recalcular as tags que dependem de {}", tag->path);
    }
  }
}

void TagEngine::notify_variable(const VariablePtr& var) {
  const auto list = var_listeners_;
  for (const auto& r : list) guarded("erro em listener de variável", [&] { r.cb(var); });
}

void TagEngine::set_alarm_pri(const TagPtr& tag, std::array<int, 3> pri) {
  if (tag->alarm_pri == pri) return;
  tag->alarm_pri = pri;
  const auto list = apri_listeners_;
  for (const auto& r : list) guarded("erro em listener de prioridade de alarme", [&] { r.cb(tag); });
  if (!ids_.derived().empty() && derived_port_) {
    try {
      derived_port_->value_changed(tag);
    } catch (const std::exception& e) {
      logger().exception(e, "erro ao recalcular as tags que dependem de {}", tag->path);
    }
  }
}

}  // namespace ox::tags
