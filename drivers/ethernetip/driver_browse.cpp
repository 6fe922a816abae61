// The tag browser: the controller's tags, program folders, array elements
// and structure members from the loaded tag list, with the values of the
// first leaves of one level read in one request set.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "drivers/ethernetip/driver.hpp"
#include "orvantix/base/text.hpp"

namespace ox::drivers::ethernetip {

namespace {

Json br_item(const std::string& path, const std::string& label, const EipPathDef& d) {
  const std::string t = d.type && !d.type->empty() ? *d.type : std::string("?");
  const bool writable = d.access && *d.access == "Read/Write";
  const bool readable = !d.access || *d.access != "None";
  Json it = Json::object();
  it["name"] = label;
  it["node_id"] = path;
  it["tag"] = path;
  if (!d.dims.empty()) {
    std::string sizes;
    std::uint64_t length = 1;
    for (std::size_t i = 0; i < d.dims.size(); ++i) {
      sizes += (i ? "," : "") + std::to_string(d.dims[i]);
      length *= d.dims[i];
    }
    it["folder"] = true;
    it["type"] = t + "[" + sizes + "]";
    it["length"] = length;
    it["writable"] = writable;
    it["readable"] = readable;
    return it;
  }
  const bool str = is_string(d);
  if (d.tag_type && *d.tag_type == "struct" && !str) {
    it["folder"] = true;
    it["type"] = t;
    it["writable"] = writable;
    it["readable"] = readable;
    return it;
  }
  const std::string lt = str ? std::string("STRING") : t;
  it["folder"] = false;
  it["type"] = lt;
  it["datatype"] = orvantix_type(lt);
  it["writable"] = writable;
  it["readable"] = readable;
  it["array"] = false;
  it["value"] = nullptr;
  it["quality"] = "Uncertain";
  it["error"] = nullptr;
  return it;
}

// Sorted by the lower-case text, equal ones kept in their order.
void br_sort(std::vector<std::string>& keys) {
  std::stable_sort(keys.begin(), keys.end(),
                   [](const std::string& a, const std::string& b) { return text::lower(a) < text::lower(b); });
}

}  // namespace

Json EipDriver::children(const std::optional<std::string>& node) const {
  const TagList* tags = tag_list();
  Json out = Json::array();
  if (tags == nullptr) throw PathNotFound(node.value_or(""));
  if (!node || node->empty()) {
    std::vector<std::string> keys;
    for (const TagDef& t : tags->tags())
      if (!t.name.starts_with("Program:")) keys.push_back(t.name);
    br_sort(keys);
    for (const auto& k : keys) out.push_back(br_item(k, k, describe(*tags, k)));
    std::vector<std::string> progs;
    if (info.contains("programs")) {
      const Json& p = info["programs"];
      if (p.is_object())
        for (const auto& [k, v] : p.items()) progs.push_back(k);
      else if (p.is_array())
        for (const auto& v : p)
          if (v.is_string()) progs.push_back(v.get<std::string>());
    }
    br_sort(progs);
    for (const auto& p : progs) {
      const std::string prefix = "Program:" + p + ".";
      const bool has = std::any_of(tags->tags().begin(), tags->tags().end(),
                                   [&](const TagDef& t) { return t.name.starts_with(prefix); });
      if (!has) continue;
      Json f = Json::object();
      f["name"] = "Program:" + p;
      f["node_id"] = "Program:" + p;
      f["tag"] = "Program:" + p;
      f["folder"] = true;
      f["type"] = "Programa";
      out.push_back(std::move(f));
    }
    return out;
  }
  const std::string& n = *node;
  const EipPathDef d = describe(*tags, n);
  if (d.program) {
    const std::string prefix = n + ".";
    std::vector<std::string> keys;
    for (const TagDef& t : tags->tags())
      if (t.name.starts_with(prefix)) keys.push_back(t.name);
    br_sort(keys);
    for (const auto& k : keys) out.push_back(br_item(k, k.substr(prefix.size()), describe(*tags, k)));
    return out;
  }
  if (!d.dims.empty()) {
    std::uint64_t total = 1;
    for (auto s : d.dims) total *= s;
    EipPathDef el = d;
    el.dims.clear();
    const std::uint64_t shown = std::min<std::uint64_t>(total, MAX_ELEMENTS);
    for (std::uint64_t f = 0; f < shown; ++f) {
      std::vector<std::uint64_t> idx(d.dims.size());
      std::uint64_t rest = f;
      for (std::size_t i = d.dims.size(); i-- > 0;) {
        idx[i] = d.dims[i] ? rest % d.dims[i] : 0;
        rest = d.dims[i] ? rest / d.dims[i] : 0;
      }
      std::string x;
      for (std::size_t i = 0; i < idx.size(); ++i) x += (i ? "," : "") + std::to_string(idx[i]);
      out.push_back(br_item(n + "[" + x + "]", "[" + x + "]", el));
    }
    return out;
  }
  const auto* sd = std::get_if<std::shared_ptr<const StructDef>>(&d.data_type);
  if (sd && *sd && !is_string(d)) {
    for (const std::string& m : (*sd)->attributes) {
      const std::string p = n + "." + m;
      out.push_back(br_item(p, m, describe(*tags, p)));
    }
    return out;
  }
  throw PathNotFound(n);
}

asio::awaitable<void> EipDriver::connected_for_browse() {
  if (!running_ || !cfg.enabled) throw DriverError("dispositivo desabilitado ou parado");
  try {
    co_await ensure_connected();
  } catch (const CommError& e) {
    throw DriverError(e.what());
  }
}

asio::awaitable<Json> EipDriver::browse(std::optional<std::string> node) {
  auto guard = co_await lock_.lock();
  co_await connected_for_browse();
  Json items;
  try {
    items = children(node);
  } catch (const PathNotFound&) {
    throw DriverError("'" + node.value_or("") + "' não existe na lista de tags do CLP");
  }
  std::vector<std::size_t> leaves;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < items.size() && leaves.size() < MAX_BROWSE_VALUES; ++i) {
    const Json& it = items[i];
    if (it["folder"].get<bool>()) continue;
    if (it.contains("readable") && !it["readable"].get<bool>()) continue;
    leaves.push_back(i);
    ids.push_back(it["node_id"].get<std::string>());
  }
  if (leaves.empty()) co_return items;
  std::vector<TagResult> results;
  std::optional<std::string> lost;
  try {
    results = co_await plc_->read_tags(ids);
  } catch (const CipCommError& e) {
    lost = lost_msg(e);
  } catch (const CipError& e) {
    // The controller answered and refused: the request is at fault, not
    // the link.
    throw DeviceRefusal(std::string("erro ao ler do CLP: ") + e.what());
  }
  if (lost) {
    co_await drop(*lost);
    throw DriverError(stats.last_error.value_or(*lost));
  }
  for (std::size_t k = 0; k < leaves.size() && k < results.size(); ++k) {
    Json& it = items[leaves[k]];
    const TagResult& r = results[k];
    if (r.error && !r.error->empty()) {
      it["quality"] = "Bad";
      it["error"] = *r.error;
      continue;
    }
    try {
      it["value"] = plain(r.value, it["node_id"].get<std::string>());
      it["quality"] = "Good";
    } catch (const std::invalid_argument& e) {
      it["quality"] = "Bad";
      it["error"] = e.what();
    }
  }
  co_return items;
}

Json EipDriver::tree_walk(const std::string& node, std::size_t& count, bool& truncated) const {
  Json level = Json::array();
  Json items = children(node.empty() ? std::nullopt : std::optional<std::string>(node));
  for (auto& it : items) {
    if (count >= MAX_TREE) {
      truncated = true;
      break;
    }
    ++count;
    if (it["folder"].get<bool>()) it["children"] = tree_walk(it["node_id"].get<std::string>(), count, truncated);
    level.push_back(std::move(it));
  }
  return level;
}

asio::awaitable<Json> EipDriver::browse_tree(std::optional<std::string> node) {
  auto guard = co_await lock_.lock();
  co_await connected_for_browse();
  std::size_t count = 0;
  bool truncated = false;
  Json tree = Json::object();
  try {
    tree["children"] = tree_walk(node.value_or(""), count, truncated);
  } catch (const PathNotFound&) {
    throw DriverError("'" + node.value_or("") + "' não existe na lista de tags do CLP");
  }
  tree["truncated"] = truncated;
  co_return tree;
}

}  // namespace ox::drivers::ethernetip
