#include "orvantix/tags/collections.hpp"

#include <algorithm>

#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/tags/internal.hpp"

namespace ox::tags {

namespace fs = std::filesystem;

namespace {

// "Set": present and not null, false, zero or empty.
bool is_set(const Json* v) { return v != nullptr && text::truthy(*v); }

std::string as_text(const Json* v) { return is_set(v) ? json::py_str(*v) : std::string(); }

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string strip_slashes(std::string s) {
  std::size_t a = s.find_first_not_of('/');
  if (a == std::string::npos) return {};
  std::size_t b = s.find_last_not_of('/');
  return s.substr(a, b - a + 1);
}

bool reserved_for_clients(const std::string& lower) { return lower == "session" || lower == "client"; }

}  // namespace

std::string check_name(const Json& name) {
  std::string text = text::strip(as_text(&name));
  std::size_t count = 0;
  bool ok = !text.empty();
  for (std::size_t i = 0; ok && i < text.size();) {
    char32_t cp = 0;
    std::size_t len = text::decode_utf8(text, i, cp);
    if (len == 0) {
      ok = false;
      break;
    }
    ok = cp == U'-' || cp == U' ' || text::is_word_char(cp);
    i += len;
    ++count;
  }
  if (!ok || count > 40) {
    throw CollectionError("bad_value",
                          "nome de collection inválido (letras, números, espaço, _ e -, até 40 caracteres)");
  }
  return text;
}

TagCollections::TagCollections(fs::path path) : path_(std::move(path)) {}

void TagCollections::load() {
  Json data = Json::array();
  // A file that exists but holds no list is never overwritten by the
  // built-in collection: it waits for its repair or a deliberate save.
  bool damaged = false;
  std::error_code ec;
  if (!path_.empty() && fs::exists(path_, ec)) {
    try {
      data = json::parse(files::read_bytes(path_));
    } catch (const std::exception& e) {
      logger().error("não foi possível ler {}: {}", path_.string(), e.what());
      data = Json::array();
      damaged = true;
    }
  }
  if (!data.is_array()) {
    damaged = true;
    data = Json::array();
  }
  items_ = Json::object();
  for (const Json& el : data) {
    if (!el.is_object()) continue;
    const Json* raw_name = member(el, "name");
    std::string name;
    try {
      name = check_name(raw_name ? *raw_name : Json());
    } catch (const CollectionError&) {
      logger().error("collection ignorado (nome inválido): {}",
                     raw_name && raw_name->is_string() ? text::py_repr(raw_name->get<std::string>())
                                                       : (raw_name ? json::py_str(*raw_name) : "None"));
      continue;
    }
    std::string lower = text::lower(name);
    if (reserved_for_clients(lower)) {
      logger().error("collection ignorado: [{}] é reservado para as tags de sessão", name);
      continue;
    }
    if (lower == text::lower(SYSTEM_COLLECTION) || find(name)) continue;

    Json links = Json::array();
    if (const Json* l = member(el, "links"); l && l->is_array()) {
      for (const Json& link : *l) {
        if (!link.is_object() || !is_set(member(link, "device"))) continue;
        links.push_back({{"device", text::strip(as_text(member(link, "device")))},
                         {"folder", strip_slashes(text::strip(as_text(member(link, "folder"))))}});
      }
    }
    Json rec = Json::object();
    rec["name"] = name;
    rec["description"] = as_text(member(el, "description"));
    const Json* enabled = member(el, "enabled");
    rec["enabled"] = !(enabled && enabled->is_boolean() && !enabled->get<bool>());
    rec["links"] = std::move(links);
    if (const Json* shared = member(el, "shared"); shared && shared->is_boolean() && !shared->get<bool>()) {
      rec["shared"] = false;
    }
    if (is_set(member(el, "all_projects"))) rec["all_projects"] = true;
    if (const Json* p = member(el, "projects"); p && p->is_array()) {
      Json kept = Json::array();
      for (const Json& item : *p) {
        std::string t = text::strip(item.is_string() ? item.get<std::string>() : json::py_str(item));
        if (t.empty() || std::find(kept.begin(), kept.end(), Json(t)) != kept.end()) continue;
        kept.push_back(t);
      }
      if (!kept.empty()) rec["projects"] = std::move(kept);
    }
    if (const Json* u = member(el, "udts"); u && u->is_array() && !u->empty()) {
      Json udts = Json::array();
      for (const Json& d : *u) {
        if (d.is_object()) udts.push_back(d);
      }
      rec["udts"] = std::move(udts);
    }
    if (const Json* r = member(el, "remote");
        r && r->is_object() && is_set(member(*r, "server")) && is_set(member(*r, "collection"))) {
      Json remote = Json::object();
      remote["server"] = json::py_str(*member(*r, "server"));
      remote["server_name"] = as_text(member(*r, "server_name"));
      remote["collection"] = json::py_str(*member(*r, "collection"));
      if (const Json* h = member(*r, "history"); h && h->is_object() && !h->empty()) {
        Json kept = Json::object();
        for (auto& [k, v] : h->items()) {
          if (v.is_object()) kept[k] = v;
        }
        remote["history"] = std::move(kept);
      }
      if (const Json* h = member(*r, "history_all"); h && h->is_object() && !h->empty()) remote["history_all"] = *h;
      if (is_set(member(*r, "auto"))) remote["auto"] = true;
      rec["remote"] = std::move(remote);
      rec["links"] = Json::array();
    }
    items_[name] = std::move(rec);
  }
  if (items_.empty()) {
    items_[std::string(DEFAULT_COLLECTION)] = {{"name", std::string(DEFAULT_COLLECTION)},
                                               {"description", "Collection padrão dos projetos"},
                                               {"enabled", true},
                                               {"links", Json::array()}};
    if (!damaged) save();
  }
}

void TagCollections::save() const {
  if (path_.empty()) return;
  Json out = Json::array();
  for (const auto& [name, rec] : items_.items()) out.push_back(rec);
  files::WriteOptions options;
  options.tmp = path_.string() + ".tmp";
  files::atomic_write_json(path_, out, {}, options);
}

std::vector<std::string> TagCollections::names() const {
  std::vector<std::string> out{std::string(SYSTEM_COLLECTION)};
  std::vector<std::string> rest;
  for (const auto& [name, rec] : items_.items()) {
    if (name == DEFAULT_COLLECTION) {
      out.push_back(name);
    } else {
      rest.push_back(name);
    }
  }
  std::stable_sort(rest.begin(), rest.end(),
                   [](const std::string& a, const std::string& b) { return text::lower(a) < text::lower(b); });
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::optional<std::string> TagCollections::find(std::string_view name) const {
  std::string want = text::lower(text::strip(name));
  if (want == text::lower(SYSTEM_COLLECTION)) return std::string(SYSTEM_COLLECTION);
  for (const auto& [stored, rec] : items_.items()) {
    if (text::lower(stored) == want) return stored;
  }
  return std::nullopt;
}

const Json* TagCollections::record(std::string_view name) const {
  auto n = find(name);
  if (!n || *n == SYSTEM_COLLECTION) return nullptr;
  return &items_.at(*n);
}

bool TagCollections::exists(std::string_view name) const { return find(name).has_value(); }

bool TagCollections::is_enabled(std::string_view name) const {
  const Json* rec = record(name);
  if (rec == nullptr) return true;
  const Json* e = member(*rec, "enabled");
  return e == nullptr || !e->is_boolean() || e->get<bool>();
}

bool TagCollections::is_shared(std::string_view name) const {
  const Json* rec = record(name);
  if (rec == nullptr || is_set(member(*rec, "remote"))) return false;
  const Json* s = member(*rec, "shared");
  return !(s && s->is_boolean() && !s->get<bool>());
}

Json TagCollections::remote(std::string_view name) const {
  const Json* rec = record(name);
  if (rec == nullptr) return nullptr;
  const Json* r = member(*rec, "remote");
  return r ? *r : Json(nullptr);
}

Json TagCollections::create(const Json& name_in, const Json& description) {
  const std::string name = check_name(name_in);
  if (reserved_for_clients(text::lower(name)))
    throw CollectionError("bad_value",
                          "o nome " + name + " é reservado para as Session Tags (ficam no navegador, criadas no Studio)");
  if (auto stored = find(name)) throw CollectionError("conflict", "já existe um collection chamado " + *stored);
  Json rec = Json::object();
  rec["name"] = name;
  rec["description"] = as_text(&description);
  rec["enabled"] = true;
  rec["links"] = Json::array();
  items_[name] = rec;
  save();
  return items_[name];
}

Json TagCollections::update(const Json& name, const Json& description, const Json& enabled, const Json& shared) {
  auto n = find(text::truthy(name) ? json::py_str(name) : std::string());
  if (!n) throw CollectionError("not_found", "collection não encontrado: " + name_arg(name));
  if (*n == SYSTEM_COLLECTION) throw CollectionError("read_only", "o collection System é mantido pelo Server");
  Json& rec = items_[*n];
  if (!shared.is_null() && is_set(member(rec, "remote")))
    throw CollectionError("bad_value", "Tag Collection remoto nunca é repassado a outro Server");
  if (!description.is_null()) rec["description"] = json::py_str(description);
  if (!enabled.is_null()) rec["enabled"] = text::truthy(enabled);
  if (!shared.is_null()) {
    if (text::truthy(shared))
      rec.erase("shared");
    else
      rec["shared"] = false;
  }
  save();
  return rec;
}

void TagCollections::remove(const Json& name) {
  auto n = find(text::truthy(name) ? json::py_str(name) : std::string());
  if (!n) throw CollectionError("not_found", "collection não encontrado: " + name_arg(name));
  if (*n == SYSTEM_COLLECTION)
    throw CollectionError("read_only", "o collection System é do Server e não pode ser excluído");
  items_.erase(*n);
  save();
}

std::vector<std::pair<std::string, Json>> TagCollections::links(std::optional<std::string_view> name) const {
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& [stored, rec] : items_.items()) {
    if (name && stored != *name) continue;
    for (const Json& link : rec.at("links")) out.emplace_back(stored, link);
  }
  return out;
}

}  // namespace ox::tags
