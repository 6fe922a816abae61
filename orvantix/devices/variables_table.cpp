// Replacing a device's whole variable table from the rows of the variable
// editor: checked and planned first, the devices file written next, then
// deletions, renames through temporary names, additions and changes, the
// linked tags put in place, and the links' missing tags created.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "orvantix/base/json.hpp"
#include "orvantix/devices/device_links.hpp"
#include "orvantix/devices/variables.hpp"
#include "orvantix/devices/variables_edit.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/collections.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/devices/internal.hpp"

namespace ox::devices {

using tags::InvalidValue;

namespace {

constexpr std::string_view TEMP_PREFIX = "__renomeando_";

struct PlanEntry {
  std::string source;  // the current variable the row continues; "" for a new one
  Json cleaned;
  bool renamed() const { return !source.empty() && source != cleaned["name"].get<std::string>(); }
};

using json::text_of;

// Rows sorted as the registry stores them: by lower-cased name, stable.
void sort_rows(std::vector<Json>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return text::lower(a["name"].get<std::string>()) < text::lower(b["name"].get<std::string>());
  });
}

Json as_array(std::vector<Json> rows) {
  Json out = Json::array();
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

bool same_rows(const Json& a, const Json& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_definition(a[i], b[i])) return false;
  return true;
}

// Moves a tag, logging instead of failing: a tag that cannot move stays where
// it is, still following its variable.
void move_tag(tags::TagEngine& engine, const tags::TagPtr& tag, const std::string& target) {
  try {
    engine.update_tag(Json(tag->path), Json{{"path", target}});
  } catch (const Error& e) {
    logger().error("{}: {}", tag->path, e.message());
  } catch (const std::invalid_argument& e) {
    logger().error("{}: {}", tag->path, e.what());
  }
}

}  // namespace

Json set_device_variables(tags::TagEngine& engine, const std::string& device, const Json& rows, bool delete_tags) {
  // --- checking and planning: nothing changes here -------------------------------------
  if (!rows.is_array()) throw InvalidValue("a lista de variáveis deve ser uma lista");
  const VariableContext ctx = VariableContext::of(engine);
  const std::vector<tags::VariablePtr> current_list = engine.device_variables(device);
  std::unordered_map<std::string, tags::VariablePtr> current;
  for (const auto& v : current_list) current.emplace(v->name, v);

  std::vector<PlanEntry> plan;
  std::unordered_set<std::string> seen, used, row_names;
  int number = 0;
  for (const Json& row : rows) {
    ++number;
    Json cleaned;
    try {
      cleaned = clean_variable(ctx, device, row);
    } catch (const InvalidValue& e) {
      throw InvalidValue("linha " + std::to_string(number) + ": " + e.what());
    }
    const std::string name = cleaned["name"].get<std::string>();
    if (!seen.insert(text::lower(name)).second)
      throw InvalidValue("linha " + std::to_string(number) + ": variável repetida '" + name + "'");
    row_names.insert(name);
    std::string previous;
    if (row.is_object())
      if (auto it = row.find("orig"); it != row.end() && text::truthy(*it)) previous = tags::normalize_rel(*it);
    std::string source;
    if (!previous.empty() && current.contains(previous))
      source = previous;
    else if (current.contains(name))
      source = name;
    if (!source.empty() && !used.insert(source).second) source.clear();
    plan.push_back({std::move(source), std::move(cleaned)});
  }

  // The table this will leave, built now: a definition that cannot be built
  // is refused here, before anything changes, and the devices file can be
  // written before the table is touched.
  std::vector<Json> final_rows;
  std::vector<bool> changes(plan.size(), false);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlanEntry& p = plan[i];
    if (p.source.empty()) {
      final_rows.push_back(build_variable(ctx, device, p.cleaned)->to_def());
      continue;
    }
    const tags::VariablePtr& cur = current.at(p.source);
    if (!p.renamed() && same_definition(cur->to_def(), p.cleaned)) {
      final_rows.push_back(cur->to_def());
      continue;
    }
    changes[i] = true;
    final_rows.push_back(build_variable(ctx, device, merged_definition(ctx, *cur, p.cleaned))->to_def());
  }
  sort_rows(final_rows);
  const Json final_table = as_array(std::move(final_rows));

  // Temporary names are free on the device and taken by no row, so parking a
  // variable can never collide with a variable that stays.
  std::unordered_map<std::string, std::string> temp;
  int next_temp = 0;
  auto free_temp = [&] {
    for (;;) {
      std::string name = std::string(TEMP_PREFIX) + std::to_string(next_temp++);
      if (!current.contains(name) && !row_names.contains(name)) return name;
    }
  };

  // --- the devices file first: a failed write changes nothing ---------------------------
  tags::DeviceIoPort* io = engine.device_io();
  const bool registered = io && io->has_device(device);
  if (registered) {
    std::vector<Json> before;
    for (const auto& v : current_list) before.push_back(v->to_def());
    try {
      io->store_variables(device, final_table);
    } catch (const std::exception&) {
      // Puts the registry's copy of the rows back (the file kept them).
      try {
        io->store_variables(device, as_array(std::move(before)));
      } catch (const std::exception& e) {
        logger().error("{}: variáveis anteriores não regravadas: {}", device, e.what());
      }
      throw;
    }
  }

  // --- deletions ---------------------------------------------------------------------------
  std::vector<std::string> gone;
  for (const auto& v : current_list)
    if (!used.contains(v->name)) gone.push_back(v->name);
  int created = 0, updated = 0, removed = 0;
  if (!gone.empty()) {
    auto by_var = device_var_tags(engine, device);
    static const std::vector<tags::TagPtr> none;
    for (const std::string& name : gone) {
      auto it = by_var.find(name);
      delete_variable(engine, device, name, delete_tags, false, it == by_var.end() ? &none : &it->second);
      ++removed;
    }
    logger().info("{}: {} variável(is) excluída(s)", device, gone.size());
  }

  // --- parking the variables whose name changes ---------------------------------------
  for (const PlanEntry& p : plan) {
    if (!p.renamed()) continue;
    const std::string t = free_temp();
    update_variable(engine, device, p.source, Json{{"name", t}}, false);
    temp[p.source] = t;
  }

  // --- additions and changes -----------------------------------------------------------------
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlanEntry& p = plan[i];
    if (p.source.empty()) {
      add_variable(engine, device, p.cleaned, true, false);
      ++created;
      continue;
    }
    if (!changes[i]) continue;
    auto t = temp.find(p.source);
    const std::string present = t == temp.end() ? p.source : t->second;
    update_variable(engine, device, present, p.cleaned, false);
    ++updated;
  }

  // --- linked tags left under temporary names -----------------------------------------
  tags::TagCollections* store = link_store(engine);
  if (store && !temp.empty()) {
    const auto links = store->links();
    for (const PlanEntry& p : plan) {
      if (!temp.contains(p.source)) continue;
      const std::string name = p.cleaned["name"].get<std::string>();
      const tags::VariablePtr* var = engine.variables().find(tags::VariableKey{device, name});
      if (!var) continue;
      for (const tags::TagPtr& tag : engine.var_tags(**var)) {
        for (const auto& [coll, link] : links) {
          if (text_of(link, "device") != device) continue;
          if (!tag->path.starts_with(link_path(coll, link, TEMP_PREFIX))) continue;
          for (const std::string& target : {link_path(coll, link, name), link_path(coll, link, p.source)}) {
            if (engine.tags_by_path().contains(target)) continue;
            move_tag(engine, tag, target);
            break;
          }
        }
      }
    }
  }

  // --- links, saving and result ------------------------------------------------------------
  if (store) {
    for (const auto& [coll, link] : store->links()) {
      if (text_of(link, "device") != device) continue;
      try {
        sync_link(engine, coll, link);
      } catch (const Error& e) {
        logger().error("collection {}: {}", coll, e.message());
      } catch (const std::invalid_argument& e) {
        logger().error("collection {}: {}", coll, e.what());
      }
    }
  }
  // The file already holds the planned table; it is written again only if
  // the table came out otherwise.
  if (registered) {
    Json actual = Json::array();
    for (const auto& v : engine.device_variables(device)) actual.push_back(v->to_def());
    if (!same_rows(actual, final_table)) engine.save_device_vars(device);
  }
  logger().info("variáveis de {} salvas: {} nova(s), {} alterada(s), {} excluída(s)", device, created, updated,
                removed);
  return Json{{"created", created}, {"updated", updated}, {"removed", removed}};
}

}  // namespace ox::devices
