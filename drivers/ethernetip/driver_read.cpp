// Reads: the checks before any request, the read plan that merges elements
// of one-dimensional atomic arrays into ranged requests, and the mapping of
// the answers back to one result per variable.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "drivers/ethernetip/driver.hpp"
#include "orvantix/base/text.hpp"

namespace ox::drivers::ethernetip {

namespace {

bool rd_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool rd_ident_char(char c) { return rd_ident_start(c) || (c >= '0' && c <= '9'); }

bool rd_identifier(std::string_view s) {
  if (s.empty() || !rd_ident_start(s[0])) return false;
  return std::all_of(s.begin(), s.end(), rd_ident_char);
}

// "Base[12]" with an optional "Program:P." scope and exactly one decimal
// index: the base and the index; nullopt for every other form.
std::optional<std::pair<std::string, long>> rd_element(std::string_view name) {
  if (name.empty() || name.back() != ']') return std::nullopt;
  const auto open = name.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view digits = name.substr(open + 1, name.size() - open - 2);
  // More digits than any array holds elements: never a candidate.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::string_view base = name.substr(0, open);
  std::string_view own = base;
  if (base.starts_with("Program:")) {
    const auto dot = base.find('.');
    if (dot == std::string_view::npos || !rd_identifier(base.substr(8, dot - 8))) return std::nullopt;
    own = base.substr(dot + 1);
  }
  if (!rd_identifier(own)) return std::nullopt;
  return std::pair<std::string, long>(std::string(base), std::stol(std::string(digits)));
}

void rd_all_bad(const std::vector<DriverTagPtr>& tags, TagValues& out, const std::string& msg) {
  for (const auto& t : tags) out.insert_or_assign(t->path, TagValue::bad(msg));
}

std::string rd_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

ReadPlan plan_reads(const std::vector<std::string>& names, const TagList* tags) {
  ReadPlan plan;
  struct Group {
    std::string base;
    std::string type;
    std::vector<std::pair<long, std::string>> items;
  };
  std::vector<Group> groups;
  for (const std::string& n : names) {
    const auto el = rd_element(n);
    const TagDef* def = el && tags ? tags->find(el->first) : nullptr;
    const bool merge = def != nullptr && def->tag_type() == "atomic" && def->dim == 1 &&
                       std::find(ARRAY_ATOMIC.begin(), ARRAY_ATOMIC.end(), def->data_type_name) != ARRAY_ATOMIC.end() &&
                       el->second < static_cast<long>(def->dimensions[0]);
    if (!merge) {
      plan.reqs.push_back(n);
      continue;
    }
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.base == el->first; });
    if (g == groups.end()) {
      groups.push_back(Group{el->first, def->data_type_name, {}});
      g = std::prev(groups.end());
    }
    g->items.emplace_back(el->second, n);
  }
  for (Group& g : groups) {
    std::sort(g.items.begin(), g.items.end());
    std::vector<std::pair<long, std::string>> run;
    auto flush = [&] {
      if (run.empty()) return;
      if (run.front().first == run.back().first) {
        plan.reqs.push_back(run.front().second);
      } else {
        const long first = run.front().first;
        const std::string req = fmt::format("{}[{}]{{{}}}", g.base, first, run.back().first - first + 1);
        plan.spans[req] = ReadSpan{first, run, g.type};
        plan.reqs.push_back(req);
      }
      run.clear();
    };
    for (auto& p : g.items) {
      if (!run.empty() && p.first == run.back().first) {
        // Another spelling of the element just requested.
        plan.same_as[p.second] = run.back().second;
        continue;
      }
      if (!run.empty() && (p.first - run.back().first > ARRAY_GAP || p.first - run.front().first >= ARRAY_MAX))
        flush();
      run.push_back(p);
    }
    flush();
  }
  return plan;
}

const ReadPlan& EipDriver::plan(const std::vector<std::string>& names) {
  // A plan holds the sizes and types of the list it was made from: a new
  // list (a reload, or another connection) voids every plan.
  auto current = plc_ ? plc_->loaded_tags() : nullptr;
  if (current != plans_of_) {
    plans_.clear();
    plans_of_ = current;
  }
  if (auto it = plans_.find(names); it != plans_.end()) return it->second;
  ReadPlan p = plan_reads(names, current.get());
  if (plans_.size() > PLAN_CACHE) plans_.clear();
  return plans_.emplace(names, std::move(p)).first->second;
}

asio::awaitable<std::vector<TagResult>> EipDriver::read_planned(const std::vector<std::string>& names) {
  const ReadPlan p = plan(names);
  std::vector<TagResult> got = co_await plc_->read_tags(p.reqs);
  std::unordered_map<std::string, TagResult> by_name;
  for (std::size_t i = 0; i < p.reqs.size(); ++i) {
    TagResult r = i < got.size() ? got[i] : TagResult{p.reqs[i], Json(), "", "resposta incompleta do CLP"};
    auto span = p.spans.find(p.reqs[i]);
    if (span == p.spans.end()) {
      by_name[p.reqs[i]] = std::move(r);
      continue;
    }
    const ReadSpan& s = span->second;
    const bool ok = (!r.error || r.error->empty()) && r.value.is_array();
    for (const auto& [index, n] : s.run) {
      const auto at = static_cast<std::size_t>(index - s.first);
      if (ok && at < r.value.size()) {
        by_name[n] = TagResult{n, r.value[at], s.type, std::nullopt};
      } else {
        const std::string e = r.error && !r.error->empty() ? *r.error : "resposta incompleta do CLP";
        by_name[n] = TagResult{n, Json(), "", e};
      }
    }
  }
  std::vector<TagResult> out;
  out.reserve(names.size());
  for (const std::string& n : names) {
    auto same = p.same_as.find(n);
    const std::string& key = same == p.same_as.end() ? n : same->second;
    TagResult r = by_name[key];
    r.tag = n;
    out.push_back(std::move(r));
  }
  co_return out;
}

std::string EipDriver::tag_error(const std::string& tag, const std::string& err) {
  const std::string low = text::lower(err);
  if (err.find("doesn't exist") != std::string::npos || low.find("not exist") != std::string::npos)
    return "a tag '" + tag +
           "' não existe no CLP (confira o nome; tag criada depois da conexão aparece depois do ↻ na página Devices)";
  if (low.find("failed to parse") != std::string::npos || low.find("invalid tag request") != std::string::npos)
    return "tag '" + tag + "' inválida para o CLP: " + err;
  return "o CLP recusou a leitura de '" + tag + "': " + err;
}

Json EipDriver::plain(const Json& value, const std::string& tag) {
  if (value.is_object()) {
    const std::string first = value.empty() ? std::string("Membro") : value.begin().key();
    throw std::invalid_argument("'" + tag + "' é uma estrutura (UDT): escolha um membro, ex.: " + tag + "." + first);
  }
  if (value.is_array())
    throw std::invalid_argument(fmt::format("'{}' é um vetor com {} posições: escolha uma, ex.: {}[0]", tag,
                                            value.size(), tag));
  if (value.is_binary()) {
    std::string hex;
    for (std::uint8_t b : value.get_binary()) hex += fmt::format("{:02x}", b);
    return hex;
  }
  return value;
}

std::optional<std::string> EipDriver::whole_array(const std::string& tag) const {
  const TagList* tags = tag_list();
  if (tags == nullptr) return std::nullopt;
  EipPathDef d;
  try {
    d = describe(*tags, tag);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (d.dims.empty()) return std::nullopt;
  std::string sizes;
  for (std::size_t i = 0; i < d.dims.size(); ++i) sizes += (i ? "," : "") + std::to_string(d.dims[i]);
  return fmt::format("'{}' é um vetor ({}[{}]): escolha uma posição, ex.: {}[0]", tag, d.type.value_or(""), sizes,
                     tag);
}

asio::awaitable<TagValues> EipDriver::read(std::vector<DriverTagPtr> tags) {
  TagValues out;
  if (tags.empty()) co_return out;
  if (!cfg.enabled) {
    rd_all_bad(tags, out, "Dispositivo desabilitado");
    co_return out;
  }
  if (!running_) {
    rd_all_bad(tags, out, "Driver parado");
    co_return out;
  }
  auto guard = co_await lock_.lock();
  try {
    co_await ensure_connected();
  } catch (const CommError& e) {
    const std::string t = e.what();
    if (status_ != DriverStatus::DISCONNECTED || stats.last_error != t)
      stats.record_error(t, t.find("não respondeu") != std::string::npos);
    status_ = DriverStatus::DISCONNECTED;
    rd_all_bad(tags, out, t);
    co_return out;
  }
  auto name_of = [](const DriverTagPtr& t) -> std::string {
    const auto* e = dynamic_cast<const EipTag*>(t.get());
    return e ? e->tag : std::string();
  };
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const auto& t : tags) {
    std::string n = name_of(t);
    if (!n.empty() && seen.insert(n).second) names.push_back(std::move(n));
  }
  std::unordered_map<std::string, std::string> whole;
  std::vector<std::string> wanted;
  for (const std::string& n : names) {
    if (auto m = whole_array(n))
      whole[n] = *m;
    else
      wanted.push_back(n);
  }
  std::unordered_map<std::string, TagValue> by_name;
  auto answer = [&] {
    for (const auto& t : tags) {
      const std::string n = name_of(t);
      if (n.empty()) {
        out.insert_or_assign(t->path, TagValue::bad("variável não é de um dispositivo EtherNet/IP"));
        continue;
      }
      out.insert_or_assign(t->path, by_name.at(n));
    }
  };
  if (wanted.empty()) {
    const double ts = wall_time();
    for (const auto& [n, m] : whole) by_name[n] = TagValue{std::monostate{}, Quality::BAD, ts, m};
    answer();
    co_return out;
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<TagResult> results;
  std::optional<std::string> lost;
  try {
    results = co_await read_planned(wanted);
  } catch (const CipCommError& e) {
    lost = lost_msg(e);
  } catch (const CipError& e) {
    const std::string m = std::string("erro ao ler do CLP: ") + e.what();
    stats.record_error(m, false);
    rd_all_bad(tags, out, m);
    co_return out;
  }
  if (lost) {
    co_await drop(*lost);
    rd_all_bad(tags, out, stats.last_error.value_or(*lost));
    co_return out;
  }
  stats.record_ok(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  guard = AsyncMutex::Guard();
  const double ts = wall_time();
  for (const auto& [n, m] : whole) by_name[n] = TagValue{std::monostate{}, Quality::BAD, ts, m};
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const std::string& n = wanted[i];
    const TagResult r = i < results.size() ? results[i] : TagResult{n, Json(), "", "resposta incompleta do CLP"};
    if (r.error && !r.error->empty()) {
      const std::string m = tag_error(n, *r.error);
      auto it = bad_.find(n);
      if (it == bad_.end() || it->second != m) {
        bad_[n] = m;
        stats.record_error(m, false);
      }
      by_name[n] = TagValue{std::monostate{}, Quality::BAD, ts, m};
      continue;
    }
    try {
      Json v = plain(r.value, n);
      Value val = to_value(v);
      if (std::holds_alternative<double>(val) && rd_upper(r.type) == "REAL") val = f32(std::get<double>(val));
      by_name[n] = TagValue{std::move(val), Quality::GOOD, ts, std::nullopt};
      bad_.erase(n);
    } catch (const std::invalid_argument& e) {
      bad_[n] = e.what();
      by_name[n] = TagValue{std::monostate{}, Quality::BAD, ts, std::string(e.what())};
    }
  }
  answer();
  co_return out;
}

}  // namespace ox::drivers::ethernetip
