// Reading and saving the engine's device variables: one variable by name, a
// device's variables in name order, the paths still free, the tags that use a
// device, and the link membership rules of tag collections.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "orvantix/tags/device_links.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/engine_state.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/base/text.hpp"

namespace ox::tags {

namespace {

std::string_view text_member(const Json& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool has_member(const Json& record, const char* key) {
  if (!record.is_object()) return false;
  auto it = record.find(key);
  return it != record.end() && it->is_string();
}

}  // namespace

VariablePtr TagEngine::get_variable(std::string_view device, std::string_view name) const {
  if (const VariablePtr* v = vars_.find(VariableKey{std::string(device), normalize_rel(name)}))
    return *v;
  // The message repeats the arguments as they were passed.
  throw TagError("not_found", "variável '" + std::string(name) +
                                  "' não encontrada no dispositivo '" + std::string(device) + "'");
}

std::vector<VariablePtr> TagEngine::device_variables(std::string_view device) const {
  std::vector<std::pair<std::string, VariablePtr>> keyed;
  for (const auto& [key, var] : vars_)
    if (var->device == device) keyed.emplace_back(text::lower(var->name), var);
  // UTF-8 bytes compare in code-point order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<VariablePtr> out;
  out.reserve(keyed.size());
  for (auto& [lowered, var] : keyed) out.push_back(std::move(var));
  return out;
}

void TagEngine::save_device_vars(const std::string& device) {
  if (!device_io_ || !device_io_->has_device(device)) return;
  Json rows = Json::array();
  for (const VariablePtr& var : device_variables(device)) rows.push_back(var->to_def());
  device_io_->store_variables(device, rows);
}

std::string TagEngine::free_path(const std::string& path) const {
  if (!paths_.contains(path)) return path;
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = path + "_" + std::to_string(n);
    if (!paths_.contains(candidate)) return candidate;
  }
}

std::vector<std::string> TagEngine::device_usage(std::string_view device) const {
  std::vector<std::string> paths;
  for (const auto& [id, tag] : ids_) {
    if (tag->kind != "device" || !has_member(tag->source, "device")) continue;
    if (text_member(tag->source, "device") == device) paths.push_back(tag->path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::size_t TagEngine::instance_tag_count() const {
  std::size_t n = 0;
  for (const auto& [id, tag] : ids_)
    if (tag->instance && !tag->instance->empty()) ++n;
  return n;
}

bool device_linked(const Json& links, std::string_view device) {
  return link_of(links, device) != nullptr;
}

bool folder_followed(const Json& links, std::string_view folder) {
  if (!links.is_array()) return false;
  const std::string wanted = text::lower(folder);
  for (const Json& link : links)
    if (text::lower(text_member(link, "folder")) == wanted) return true;
  return false;
}

const Json* link_of(const Json& links, std::string_view device) {
  if (!links.is_array()) return nullptr;
  for (const Json& link : links)
    if (has_member(link, "device") && text_member(link, "device") == device) return &link;
  return nullptr;
}

}  // namespace ox::tags
