#include "orvantix/tags/engine.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>

#include <nlohmann/json.hpp>

#include "orvantix/error.hpp"
#include "orvantix/text.hpp"

namespace ox::tags {

namespace {

std::optional<std::int64_t> period_ms(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    std::string s = text::strip(v.get_ref<const std::string&>());
    std::string_view sv = s;
    if (!sv.empty() && sv.front() == '+') sv.remove_prefix(1);
    std::int64_t out = 0;
    auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), out);
    if (sv.empty() || ec != std::errc() || p != sv.data() + sv.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace

TagEngine::TagEngine(const Json& classes) {
  if (!classes.is_object() || classes.empty())
    throw Error("bad_value", "é preciso ao menos um Device Update Rate");
  for (const auto& [name, value] : classes.items()) {
    auto ms = period_ms(value);
    if (!ms) throw Error("bad_value", "taxa deve ser um número inteiro em ms");
    scan_classes.emplace_back(name, *ms);
  }
}

TagEngine::~TagEngine() = default;

void TagEngine::load(const Json& defs) {
  if (!defs.is_array()) {
    if (!defs.is_null()) kept_.push_back(std::make_shared<const Json>(defs));
    return;
  }
  for (const auto& d : defs) {
    auto record = std::make_shared<const Json>(d);
    auto path = d.is_object() ? d.find("path") : d.end();
    if (!d.is_object() || path == d.end() || !path->is_string()) {
      kept_.push_back(std::move(record));
      continue;
    }
    auto tag = std::make_shared<Tag>();
    tag->id = next_id_++;
    tag->path = path->get<std::string>();
    tag->def = std::move(record);
    const std::int64_t id = tag->id;
    tags_by_id.set(id, std::move(tag));
  }
}

Json TagEngine::export_defs() const {
  // (lower-cased path, registration order) keeps the order of equal keys
  // stable, as the file had them.
  struct Item {
    std::string key;
    int group;
    std::int64_t seq;
    const Json* def;
  };
  std::vector<Item> items;
  items.reserve(tags_by_id.size() + kept_.size());
  for (const auto& [id, tag] : tags_by_id) {
    items.push_back({text::lower(tag->path), 0, id, tag->def.get()});
  }
  std::int64_t seq = 0;
  for (const auto& rec : kept_) {
    std::string key;
    if (rec->is_object()) {
      auto p = rec->find("path");
      if (p != rec->end() && p->is_string()) key = text::lower(p->get_ref<const std::string&>());
    }
    items.push_back({std::move(key), 1, seq++, rec.get()});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return std::tie(a.key, a.group, a.seq) < std::tie(b.key, b.group, b.seq);
  });
  Json out = Json::array();
  for (const auto& it : items) out.push_back(*it.def);
  return out;
}

}  // namespace ox::tags
