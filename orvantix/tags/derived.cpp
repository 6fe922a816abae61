// Derived tags: evaluation, dependency index, cycles, propagation, bulk
// blocks, the periodic task and the expression test.
#include "orvantix/tags/derived.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <stdexcept>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "orvantix/async/loop_thread.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/tags/internal.hpp"

namespace ox::tags {

namespace {

constexpr const char* NOT_A_NUMBER = "a conta não deu um número (divisão por zero ou valor inválido)";
constexpr const char* ARROW = " → ";

int rank(Quality q) noexcept {
  switch (q) {
    case Quality::GOOD: return 0;
    case Quality::UNCERTAIN: return 1;
    case Quality::BAD: return 2;
  }
  return 2;
}

// Printable in the sense of the quoting below: everything except control,
// format, surrogate, private-use and unassigned code points and the
// separators other than the plain blank.
bool printable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

// A text written as a quoted literal: between apostrophes, or between double
// quotes when it holds an apostrophe and no double quote; backslash, the
// quote, line feed, carriage return and tab escaped; other non-printable
// characters as \xhh, \uhhhh or \Uhhhhhhhh.
std::string quote_text(std::string_view s) {
  const bool dq = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos;
  const char q = dq ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      for (int32_t k = start; k < i; ++k) out += fmt::format("\\x{:02x}", p[k]);
      continue;
    }
    if (c == '\\' || c == q) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (printable(c)) {
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else if (c < 0x100) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
  }
  out += q;
  return out;
}

std::string conversion_error(const expr::Value& v, std::string_view datatype) {
  return fmt::format("o resultado {} não serve para {}", quote_text(expr::txt(v)), datatype);
}

// The failures of an evaluation that become the tag's error rather than
// escaping: the kind name that precedes their message, or nullptr.
const char* failure_kind(const std::exception& e) {
  if (dynamic_cast<const std::overflow_error*>(&e)) return "OverflowError";
  if (dynamic_cast<const std::range_error*>(&e)) return "OverflowError";
  if (dynamic_cast<const std::domain_error*>(&e)) return "ValueError";
  return nullptr;
}

const std::string& code_of(const Tag& tag) {
  static const std::string empty;
  if (!tag.expression.is_object()) return empty;
  auto it = tag.expression.find("code");
  if (it == tag.expression.end() || !it->is_string()) return empty;
  return it->get_ref<const std::string&>();
}

// The periodic interval of an expression tag in ms; 0 when none.
double interval_of(const Tag& tag) {
  if (!tag.expression.is_object()) return 0;
  auto it = tag.expression.find("interval_ms");
  if (it == tag.expression.end() || !it->is_number()) return 0;
  return it->get<double>();
}

PathSetPtr sorted_set(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return std::make_shared<const PathSet>(std::move(paths));
}

bool has_path(const PathSet& set, const std::string& p) { return std::binary_search(set.begin(), set.end(), p); }

const PathSetPtr& empty_set() {
  static const PathSetPtr empty = std::make_shared<const PathSet>();
  return empty;
}

std::string join_cycle(const std::vector<std::string>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ARROW;
    out += paths[i];
  }
  return out;
}

asio::awaitable<void> periodic_loop(DerivedTags* self, std::weak_ptr<int> life) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(DX_PERIOD_S));
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    if (life.expired()) co_return;
    self->dx_periodic_pass(monotonic_s());
  }
}

}  // namespace

// The getter of one evaluation: resolves references to tags of the engine (or
// their properties), records the full paths read and keeps the worst input
// quality with the first message given at that quality.
class DxReader final : public expr::Getter {
 public:
  DxReader(TagEngine& eng, const Tag* me) : eng_(eng), me_(me) {}

  expr::Value get(std::string_view path, bool /*force*/) override {
    std::string full = normalize_path(path);
    TagPtr tag;
    if (!full.empty())
      if (TagPtr* t = eng_.tags_by_path().find(full)) tag = *t;
    std::string prop;
    bool has_prop = false;
    if (!tag) {
      if (auto sp = expr::split_prop(path)) {
        std::string base = normalize_path(sp->first);
        TagPtr bt;
        if (!base.empty())
          if (TagPtr* t = eng_.tags_by_path().find(base)) bt = *t;
        const bool known = expr::is_tag_prop(sp->second);
        if (bt && (known || (bt->custom.is_object() && bt->custom.contains(sp->second)))) {
          tag = std::move(bt);
          prop = std::move(sp->second);
          has_prop = true;
          full = std::move(base);
        } else if (known && !base.empty()) {
          full = std::move(base);
          prop = std::move(sp->second);
          has_prop = true;
        }
      }
    }
    if (!full.empty()) note(std::move(full));
    if (!tag) {
      if (has_prop && prop == "Quality") return expr::Value("Bad");
      if (has_prop && expr::alarm_prop_index(prop)) return expr::Value(0);
      worse(Quality::BAD, "tag não encontrada: " + std::string(path));
      return {};
    }
    if (tag.get() == me_) {
      worse(Quality::BAD, std::string("a expressão usa a própria tag"));
      return {};
    }
    if (!has_prop || prop == "Value") {
      Quality q = tag->quality;
      if (tag->value.is_null() && q == Quality::GOOD) q = Quality::UNCERTAIN;
      if (q != Quality::GOOD) {
        std::string why;
        if (tag->error && !tag->error->empty())
          why = *tag->error;
        else if (tag->value.is_null())
          why = "sem valor ainda";
        else
          why = std::string("qualidade ") + to_string(q);
        worse(q, tag->path + ": " + why);
      }
      return expr::from_json(tag->value);
    }
    if (prop == "Quality") return expr::Value(to_string(tag->quality));
    if (prop == "Timestamp") return expr::Value(tag->timestamp);
    if (auto idx = expr::alarm_prop_index(prop)) return expr::Value(tag->alarm_pri[static_cast<std::size_t>(*idx)]);
    if (prop == "Name") {
      const auto close = tag->path.find(']');
      std::string_view rest = close == std::string::npos ? std::string_view(tag->path)
                                                         : std::string_view(tag->path).substr(close + 1);
      const auto slash = rest.rfind('/');
      return expr::Value(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
    }
    if (prop == "Path") return expr::Value(tag->path);
    if (prop == "DataType") return expr::Value(tag->datatype);
    if (prop == "EngUnit") return expr::Value(tag->eng_unit);
    if (prop == "Description") return expr::Value(tag->description);
    if (prop == "ScanClass") return expr::Value(tag->scan_class);
    if (prop == "Enabled") return expr::Value(tag->enabled);
    if (prop == "Writable") return expr::Value(tag->can_write());
    if (prop == "FormatString") return expr::Value(tag->format_string);
    if (prop == "Kind") return expr::Value(tag->kind);
    if (prop == "Collection") return expr::Value(tag->collection());
    // A custom property.
    if (tag->custom.is_object()) {
      auto it = tag->custom.find(prop);
      if (it != tag->custom.end() && it->is_object()) {
        auto v = it->find("value");
        if (v != it->end()) return expr::from_json(*v);
      }
    }
    return {};
  }

  void worse(Quality q, std::optional<std::string> err) {
    if (rank(q) > rank(q_)) {
      q_ = q;
      err_ = std::move(err);
    } else if (q == q_ && !err_ && err && !err->empty()) {
      err_ = std::move(err);
    }
  }

  Quality quality() const noexcept { return q_; }
  const std::optional<std::string>& error() const noexcept { return err_; }
  // Full paths read, each once, in reading order.
  std::vector<std::string>& order() noexcept { return order_; }

 private:
  void note(std::string full) {
    // Most formulas read a handful of paths: a linear search until the list
    // grows, then a hash set.
    if (seen_.empty()) {
      if (std::find(order_.begin(), order_.end(), full) != order_.end()) return;
      order_.push_back(std::move(full));
      if (order_.size() > 16) seen_.insert(order_.begin(), order_.end());
      return;
    }
    if (!seen_.insert(full).second) return;
    order_.push_back(std::move(full));
  }

  TagEngine& eng_;
  const Tag* me_;
  std::vector<std::string> order_;
  std::unordered_set<std::string> seen_;
  Quality q_ = Quality::GOOD;
  std::optional<std::string> err_;
};

// --- construction ------------------------------------------------------------------

DerivedTags::DerivedTags(TagEngine& engine) : engine_(engine) { engine_.install_derived(*this); }

DerivedTags::~DerivedTags() { engine_.remove_derived(*this); }

void DerivedTags::recalc_quiet(const TagPtr& tag) { recalc_guarded(tag, false); }

void DerivedTags::start() {
  if (const auto& ex = engine_.loop_executor()) dx_start(*ex);
}

void DerivedTags::bind_executor(Executor ex) { executor_ = std::move(ex); }

bool DerivedTags::loop_running() const { return executor_ && on_loop_thread(*executor_); }

void DerivedTags::dx_start(Executor ex) {
  bind_executor(ex);
  if (!task_.done()) return;
  if (!tasks_) tasks_ = std::make_unique<TaskGroup>(ex, "derived");
  task_ = tasks_->spawn(DERIVED_TASK_NAME, periodic_loop(this, life_));
}

asio::awaitable<void> DerivedTags::dx_stop() {
  if (tasks_) {
    co_await tasks_->stop(std::chrono::seconds(5));
    tasks_.reset();
  }
  task_ = Task();
}

bool DerivedTags::periodic_running() const { return !task_.done(); }

// --- compile cache ---------------------------------------------------------------------

DerivedTags::CodeEntryPtr DerivedTags::code_entry(const std::string& code) {
  auto it = code_.find(code);
  if (it != code_.end()) return it->second;
  CompiledOrError compiled = [&]() -> CompiledOrError {
    try {
      return expr::compile_expr(code);
    } catch (const expr::ExprError& e) {
      return e;
    }
  }();
  if (code_.size() > DX_CODE_MAX) code_.clear();
  auto entry = std::make_shared<CodeEntry>(CodeEntry{std::move(compiled), nullptr});
  code_.emplace(code, entry);
  return entry;
}

const DerivedTags::CompiledOrError& DerivedTags::dx_compiled(const std::string& code) {
  return code_entry(code)->compiled;
}

DerivedTags::CodeEntryPtr DerivedTags::entry_for(const Tag& tag) {
  const std::string& code = code_of(tag);
  auto it = tag_code_.find(tag.id);
  // While the owner lives, the address names that very object.
  if (it != tag_code_.end() && it->second.object == &tag && !it->second.owner.expired() && it->second.code == code)
    return it->second.entry;
  CodeEntryPtr entry = code_entry(code);
  const TagPtr* reg = engine_.tags_by_path().find(tag.path);
  if (reg && reg->get() == &tag) tag_code_[tag.id] = TagCode{*reg, &tag, code, entry};
  return entry;
}

// --- evaluation --------------------------------------------------------------------------

bool DerivedTags::registered(const TagPtr& tag) const {
  // The path map and the id map hold the same objects; the path map is the
  // cheaper lookup.
  const TagPtr* t = engine_.tags_by_path().find(tag->path);
  return t && t->get() == tag.get();
}

const PathSet* DerivedTags::recorded_for(const TagPtr& tag) const {
  auto it = deps_.find(tag->id);
  if (it == deps_.end()) return nullptr;
  // Inputs recorded by an earlier definition of the same id do not count.
  const auto& owner = it->second.owner;
  if (owner.owner_before(tag) || tag.owner_before(owner)) return nullptr;
  return it->second.paths.get();
}

PathSetPtr DerivedTags::recorded_inputs(std::int64_t id) const {
  auto it = deps_.find(id);
  return it == deps_.end() ? nullptr : it->second.paths;
}

DerivedTags::Eval DerivedTags::dx_eval(const TagPtr& tag) {
  return tag->kind == "reference" ? eval_reference(tag) : eval_expression(tag);
}

DerivedTags::Eval DerivedTags::eval_reference(const TagPtr& tag) {
  std::string target;
  if (tag->reference.is_object()) {
    auto it = tag->reference.find("path");
    if (it != tag->reference.end() && it->is_string()) target = it->get<std::string>();
  }
  TagPtr orig;
  if (!target.empty())
    if (TagPtr* t = engine_.tags_by_path().find(target)) orig = *t;
  const PathSet* old = recorded_for(tag);
  if (!old || old->size() != (target.empty() ? 0u : 1u) || (!target.empty() && old->front() != target))
    deps_[tag->id] = Recorded{tag, target.empty() ? empty_set() : std::make_shared<const PathSet>(PathSet{target})};
  tag->_orig = orig;
  if (!orig) return {Json(), Quality::BAD, now_ms(), "tag original não encontrada: " + target};
  if (orig == tag) return {Json(), Quality::BAD, now_ms(), std::string("a referência aponta para ela mesma")};
  if (orig->datatype != tag->datatype) {
    tag->datatype = orig->datatype;
    tag->value = nullptr;
    engine_.notify_struct("updated", tag);
  }
  Quality q = orig->quality;
  if (orig->value.is_null() && q == Quality::GOOD) q = Quality::UNCERTAIN;
  return {orig->value, q, orig->timestamp != 0 ? orig->timestamp : now_ms(),
          q == Quality::GOOD ? std::nullopt : orig->error};
}

DerivedTags::Eval DerivedTags::eval_expression(const TagPtr& tag) {
  deps_changed_ = false;
  const CodeEntryPtr entry = entry_for(*tag);
  if (const auto* e = std::get_if<expr::ExprError>(&entry->compiled))
    return {Json(), Quality::BAD, now_ms(), "erro na expressão: " + e->msg()};
  const expr::CompiledPtr& compiled = std::get<expr::CompiledPtr>(entry->compiled);
  DxReader rd(engine_, tag.get());
  auto record_failed = [&] {
    deps_[tag->id] = Recorded{tag, sorted_set(std::move(rd.order()))};
    deps_changed_ = true;
  };
  expr::Value v;
  try {
    v = compiled->run(rd);
  } catch (const expr::ExprError& e) {
    record_failed();
    return {Json(), Quality::BAD, now_ms(), "erro na expressão: " + e.msg()};
  } catch (const std::logic_error& e) {
    const char* kind = failure_kind(e);
    if (!kind) throw;
    record_failed();
    return {Json(), Quality::BAD, now_ms(), fmt::format("erro na expressão: {}: {}", kind, e.what())};
  } catch (const std::runtime_error& e) {
    const char* kind = failure_kind(e);
    if (!kind) throw;
    record_failed();
    return {Json(), Quality::BAD, now_ms(), fmt::format("erro na expressão: {}: {}", kind, e.what())};
  }

  std::vector<std::string>& read = rd.order();
  std::sort(read.begin(), read.end());  // each path is there once
  const PathSet* old = recorded_for(tag);
  if (!old || *old != read) {
    PathSetPtr deps = std::make_shared<const PathSet>(std::move(read));
    bool fresh_path = false;
    if (old) {
      const PathSetPtr statics = dx_static(*tag);
      for (const auto& p : *deps)
        if (!has_path(*statics, p) && !has_path(*old, p)) {
          fresh_path = true;
          break;
        }
    }
    deps_[tag->id] = Recorded{tag, std::move(deps)};
    deps_changed_ = true;
    if (fresh_path) version_ = -1;
  }

  if (v.is_float() && !std::isfinite(v.as_float())) return {Json(), Quality::BAD, now_ms(), std::string(NOT_A_NUMBER)};
  if (v.is_null()) {
    const Quality q = rd.quality() != Quality::GOOD ? rd.quality() : Quality::UNCERTAIN;
    std::optional<std::string> err = rd.error() && !rd.error()->empty()
                                         ? rd.error()
                                         : std::optional<std::string>("a expressão não deu valor (null)");
    return {Json(), q, now_ms(), std::move(err)};
  }
  return {expr::to_json(v), rd.quality(), now_ms(), rd.error()};
}

bool DerivedTags::recalc(const TagPtr& tag, bool notify) {
  if (!tag || !is_derived_kind(tag->kind) || !tag->active() ||
      std::find(busy_.begin(), busy_.end(), tag->id) != busy_.end())
    return false;
  if (bulk_ > 0) {
    bulk_dirty_ = true;
    bulk_ids_.insert(tag->id);
    return false;
  }
  if (version_ != static_cast<std::int64_t>(engine_.tags_by_id().derived_version())) dx_reindex();

  const std::int64_t id = tag->id;
  busy_.push_back(id);
  struct Release {
    std::vector<std::int64_t>& busy;
    std::int64_t id;
    ~Release() { busy.erase(std::find(busy.begin(), busy.end(), id)); }
  } release{busy_, id};
  ++recalcs_;

  auto circular = [](const std::string& text) {
    return Eval{Json(), Quality::BAD, now_ms(), "referência circular: " + text};
  };
  Eval r;
  auto cyc = cyclic_text_.find(id);
  if (cyc == cyclic_text_.end()) {
    r = dx_eval(tag);
  } else if (!cyclic_dynamic_.count(id) || tag->kind != "expression") {
    r = circular(cyc->second);
  } else {
    // On a cycle closed only through computed reads: evaluate to learn what
    // the formula reads now, and keep the result only when the inputs no
    // longer close the cycle.
    const CodeEntryPtr entry = entry_for(*tag);
    const auto* compiled = std::get_if<expr::CompiledPtr>(&entry->compiled);
    if (!compiled || !(*compiled)->dynamic()) {
      r = circular(cyc->second);
    } else {
      r = dx_eval(tag);
      if (deps_changed_) {
        version_ = -1;
        dx_reindex();
      }
      auto again = cyclic_text_.find(id);
      if (again != cyclic_text_.end()) r = circular(again->second);
    }
  }

  Json v = std::move(r.value);
  Quality q = r.quality;
  std::optional<std::string> err = std::move(r.error);
  if (!v.is_null()) {
    try {
      v = tag->coerce(v);
    } catch (const std::invalid_argument&) {
      err = conversion_error(expr::from_json(v), tag->datatype);
      q = Quality::BAD;
      v = nullptr;
    } catch (const std::out_of_range&) {
      err = conversion_error(expr::from_json(v), tag->datatype);
      q = Quality::BAD;
      v = nullptr;
    } catch (const std::overflow_error&) {
      err = conversion_error(expr::from_json(v), tag->datatype);
      q = Quality::BAD;
      v = nullptr;
    }
  }
  if (q == Quality::BAD) v = nullptr;
  const bool err_changed = err != tag->error;
  if (err && !err->empty() && err_changed && q == Quality::BAD) logger().warning("{}: {}", tag->path, *err);
  tag->error = err;
  bool done = engine_.update(tag, v, q, r.ts, notify);
  if (!done && err_changed && notify) {
    engine_.notify_value(tag);
    done = true;
  }
  return done;
}

void DerivedTags::recalc_guarded(const TagPtr& tag, bool notify) {
  try {
    recalc(tag, notify);
  } catch (const std::exception& e) {
    logger().exception(e, "{}: erro ao recalcular", tag->path);
  }
}

// --- dependency index and cycles --------------------------------------------------------

PathSetPtr DerivedTags::dx_static(const Tag& tag) {
  if (tag.kind == "reference") {
    if (tag.reference.is_object()) {
      auto it = tag.reference.find("path");
      if (it != tag.reference.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        return std::make_shared<const PathSet>(PathSet{it->get<std::string>()});
    }
    return empty_set();
  }
  const CodeEntryPtr ptr = entry_for(tag);
  CodeEntry& entry = *ptr;
  if (entry.statics) return entry.statics;
  const auto* compiled = std::get_if<expr::CompiledPtr>(&entry.compiled);
  if (!compiled) return entry.statics = empty_set();
  std::vector<std::string> out;
  for (const auto& p : (*compiled)->paths()) {
    out.push_back(normalize_path(p));
    if (auto sp = expr::split_prop(p)) out.push_back(normalize_path(sp->first));
  }
  out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
  return entry.statics = sorted_set(std::move(out));
}

DerivedTags::TagList DerivedTags::tags_snapshot() {
  const auto version = static_cast<std::int64_t>(engine_.tags_by_id().derived_version());
  if (tags_ && tags_version_ == version) return tags_;
  const auto& ids = engine_.tags_by_id().derived();
  std::vector<std::int64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  auto out = std::make_shared<std::vector<TagPtr>>();
  out->reserve(sorted.size());
  for (std::int64_t id : sorted)
    if (const TagPtr* t = engine_.tags_by_id().find(id)) out->push_back(*t);
  tags_ = std::move(out);
  tags_version_ = version;
  return tags_;
}

std::vector<TagPtr> DerivedTags::dx_tags() { return *tags_snapshot(); }

void DerivedTags::dx_reindex() {
  const TagList list = tags_snapshot();
  const std::vector<TagPtr>& tags = *list;
  std::vector<PathSetPtr> statics;
  statics.reserve(tags.size());
  std::vector<PathSetPtr> combined;  // filled only when a computed read adds inputs
  std::unordered_map<std::string, std::vector<TagPtr>> index;
  index.reserve(tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const TagPtr& t = tags[i];
    PathSetPtr st = dx_static(*t);
    for (const auto& p : *st) index[p].push_back(t);
    if (const PathSet* rec = recorded_for(t)) {
      std::vector<std::string> extra;
      for (const auto& p : *rec)
        if (!has_path(*st, p)) {
          index[p].push_back(t);
          // Reading itself is reported by the reader and propagates
          // nothing (a tag is never queued by its own change).
          if (p != t->path) extra.push_back(p);
        }
      if (!extra.empty()) {
        if (combined.empty()) combined.resize(tags.size());
        extra.insert(extra.end(), st->begin(), st->end());
        combined[i] = sorted_set(std::move(extra));
      }
    }
    statics.push_back(std::move(st));
  }
  index_ = std::move(index);
  version_ = static_cast<std::int64_t>(engine_.tags_by_id().derived_version());
  cyclic_text_ = cycles_of(tags, statics);
  cyclic_dynamic_.clear();
  // Cycles closed through computed reads (tag(...)) would recalculate without
  // end, one flush feeding the next: mark them like the named ones.
  if (!combined.empty()) {
    for (std::size_t i = 0; i < tags.size(); ++i)
      if (!combined[i]) combined[i] = statics[i];
    for (auto& [id, text] : cycles_of(tags, combined)) {
      if (cyclic_text_.count(id)) continue;
      cyclic_text_.emplace(id, std::move(text));
      cyclic_dynamic_.insert(id);
    }
  }
  // Inputs, compiled forms and schedules of tags that are gone are dropped.
  const auto& derived = engine_.tags_by_id().derived();
  for (auto it = deps_.begin(); it != deps_.end();)
    it = derived.count(it->first) ? std::next(it) : deps_.erase(it);
  for (auto it = tag_code_.begin(); it != tag_code_.end();)
    it = derived.count(it->first) ? std::next(it) : tag_code_.erase(it);
  for (auto it = next_.begin(); it != next_.end();)
    it = derived.count(it->first) ? std::next(it) : next_.erase(it);
}

std::map<std::int64_t, std::string> DerivedTags::dx_cycles(const std::vector<TagPtr>& tags,
                                                           const std::unordered_map<std::int64_t, PathSetPtr>& inputs) {
  std::vector<PathSetPtr> by_position(tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) {
    auto it = inputs.find(tags[i]->id);
    if (it != inputs.end()) by_position[i] = it->second;
  }
  return cycles_of(tags, by_position);
}

// Tarjan's algorithm on an explicit work list of (tag, next input) pairs, so
// that no chain of inputs can exhaust the call stack.
std::map<std::int64_t, std::string> DerivedTags::cycles_of(const std::vector<TagPtr>& tags,
                                                           const std::vector<PathSetPtr>& inputs) {
  const std::size_t n = tags.size();
  std::unordered_map<std::string_view, std::size_t> by_path;
  by_path.reserve(n);
  for (std::size_t i = 0; i < n; ++i) by_path.emplace(tags[i]->path, i);
  // Successors in one array: those of tag i are edges[first[i]..first[i+1]),
  // taken in ascending order of path.
  std::vector<std::size_t> first(n + 1, 0);
  std::vector<std::size_t> edges;
  for (std::size_t i = 0; i < n; ++i) {
    first[i] = edges.size();
    if (!inputs[i]) continue;
    for (const auto& p : *inputs[i]) {
      auto f = by_path.find(p);
      if (f != by_path.end()) edges.push_back(f->second);
    }
  }
  first[n] = edges.size();
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> index(n, kNone), low(n, 0);
  std::vector<bool> on(n, false);
  std::vector<std::size_t> st;
  std::map<std::int64_t, std::string> out;
  std::size_t counter = 0;
  std::vector<std::pair<std::size_t, std::size_t>> work;
  for (std::size_t root = 0; root < n; ++root) {
    if (index[root] != kNone) continue;
    work.assign(1, {root, 0});
    while (!work.empty()) {
      auto [v, i] = work.back();
      work.pop_back();
      if (i == 0) {
        index[v] = low[v] = counter++;
        st.push_back(v);
        on[v] = true;
      }
      bool descended = false;
      const std::size_t deg = first[v + 1] - first[v];
      for (std::size_t j = i; j < deg; ++j) {
        const std::size_t w = edges[first[v] + j];
        if (index[w] == kNone) {
          work.emplace_back(v, j + 1);
          work.emplace_back(w, 0);
          descended = true;
          break;
        }
        if (on[w]) low[v] = std::min(low[v], index[w]);
      }
      if (descended) continue;
      if (low[v] == index[v]) {
        std::vector<std::size_t> comp;
        for (;;) {
          const std::size_t w = st.back();
          st.pop_back();
          on[w] = false;
          comp.push_back(w);
          if (w == v) break;
        }
        const bool self = std::find(edges.begin() + static_cast<std::ptrdiff_t>(first[v]),
                                    edges.begin() + static_cast<std::ptrdiff_t>(first[v + 1]), v) !=
                          edges.begin() + static_cast<std::ptrdiff_t>(first[v + 1]);
        if (comp.size() > 1 || self) {
          std::vector<std::string> paths;
          paths.reserve(comp.size() + 1);
          for (std::size_t c : comp) paths.push_back(tags[c]->path);
          std::sort(paths.begin(), paths.end());
          paths.push_back(paths.front());
          const std::string text = join_cycle(paths);
          for (std::size_t c : comp) out[tags[c]->id] = text;
        }
      }
      if (!work.empty()) {
        const std::size_t u = work.back().first;
        low[u] = std::min(low[u], low[v]);
      }
    }
  }
  return out;
}

std::vector<TagPtr> DerivedTags::dependents(const std::string& path) {
  if (version_ != static_cast<std::int64_t>(engine_.tags_by_id().derived_version())) dx_reindex();
  auto it = index_.find(path);
  return it == index_.end() ? std::vector<TagPtr>() : it->second;
}

std::optional<std::vector<std::string>> DerivedTags::dx_cycle(const Tag& tag) {
  // The graph of the registered derived tags (without the registered
  // version of `tag`) plus `tag`, built only as far as the search reaches.
  auto inputs_of = [&](const std::string& p) -> PathSetPtr {
    if (p == tag.path) return dx_static(tag);
    TagPtr* t = engine_.tags_by_path().find(p);
    if (!t || (*t)->path != p || !is_derived_kind((*t)->kind) || (*t)->id == tag.id) return nullptr;
    if (!engine_.tags_by_id().derived().count((*t)->id)) return nullptr;
    return dx_static(**t);
  };
  struct Frame {
    std::string path;
    PathSetPtr inputs;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  std::unordered_map<std::string, std::size_t> on_stack;
  std::unordered_set<std::string> seen;
  PathSetPtr first = inputs_of(tag.path);
  if (!first) return std::nullopt;
  seen.insert(tag.path);
  on_stack.emplace(tag.path, 0);
  stack.push_back({tag.path, std::move(first)});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.inputs->size()) {
      on_stack.erase(f.path);
      stack.pop_back();
      continue;
    }
    const std::string q = (*f.inputs)[f.next++];
    if (auto it = on_stack.find(q); it != on_stack.end()) {
      std::vector<std::string> cycle;
      for (std::size_t i = it->second; i < stack.size(); ++i) cycle.push_back(stack[i].path);
      cycle.push_back(q);
      return cycle;
    }
    if (seen.count(q)) continue;
    PathSetPtr in = inputs_of(q);
    if (!in) continue;
    seen.insert(q);
    on_stack.emplace(q, stack.size());
    stack.push_back({q, std::move(in)});
  }
  return std::nullopt;
}

void DerivedTags::dx_check(const Tag& tag) {
  if (!is_derived_kind(tag.kind)) return;
  if (auto cycle = dx_cycle(tag)) throw TagError("conflict", "referência circular: " + join_cycle(*cycle));
}

// --- propagation -----------------------------------------------------------------------------

void DerivedTags::dx_changed(const TagPtr& tag) {
  if (engine_.tags_by_id().derived().empty()) return;
  if (bulk_ > 0) {
    bulk_dirty_ = true;
    bulk_paths_.insert(tag->path);
    return;
  }
  std::vector<TagPtr> deps = dependents(tag->path);
  deps.erase(std::remove(deps.begin(), deps.end(), tag), deps.end());
  if (deps.empty()) return;
  if (!loop_running()) {
    // No loop to defer to: recalculate now. Nested announcements are queued
    // and drained by the outermost call, so a long chain of dependants does
    // not deepen the stack.
    immediate_.insert(immediate_.end(), deps.begin(), deps.end());
    if (immediate_depth_ == 0) drain_immediate();
    return;
  }
  for (auto& d : deps) {
    auto [it, fresh] = pending_pos_.emplace(d->id, pending_.size());
    if (fresh)
      pending_.push_back(std::move(d));
    else
      pending_[it->second] = std::move(d);
  }
  if (pending_queued_) return;
  pending_queued_ = true;
  asio::post(*executor_, [this, life = std::weak_ptr<int>(life_)] {
    if (life.expired()) return;
    dx_flush_pending();
  });
}

void DerivedTags::drain_immediate() {
  ++immediate_depth_;
  struct Leave {
    DerivedTags& dx;
    ~Leave() {
      dx.immediate_.clear();
      --dx.immediate_depth_;
    }
  } leave{*this};
  for (std::size_t i = 0; i < immediate_.size(); ++i) {
    TagPtr t = immediate_[i];
    recalc_guarded(t, true);
  }
}

void DerivedTags::dx_flush_pending() {
  pending_queued_ = false;
  std::vector<TagPtr> taken;
  taken.swap(pending_);
  pending_pos_.clear();
  ++flushes_;
  // Each tag is guarded: one failure is logged and the rest of the flush
  // still runs, and nothing escapes into the event loop.
  for (const TagPtr& t : taken)
    if (registered(t)) recalc_guarded(t, true);
}

void DerivedTags::dx_struct(std::string_view event, const TagPtr& tag) {
  if (engine_.tags_by_id().derived().empty()) return;
  const bool removed = event == "removed";
  if (bulk_ > 0) {
    bulk_dirty_ = true;
    bulk_paths_.insert(tag->path);
    if (!removed && is_derived_kind(tag->kind)) bulk_ids_.insert(tag->id);
    return;
  }
  if (!removed && is_derived_kind(tag->kind)) next_.erase(tag->id);
  // A removal keeps the id's entries when the id lives on (a path change).
  if (removed && !engine_.tags_by_id().contains(tag->id)) {
    next_.erase(tag->id);
    deps_.erase(tag->id);
    tag_code_.erase(tag->id);
  }
  for (const TagPtr& d : dependents(tag->path))
    if (d != tag && registered(d)) recalc_guarded(d, true);
}

std::vector<TagPtr> DerivedTags::dx_order() { return *order_snapshot(); }

DerivedTags::TagList DerivedTags::order_snapshot() {
  const auto version = static_cast<std::int64_t>(engine_.tags_by_id().derived_version());
  if (order_ && order_version_ == version) return order_;
  const TagList list = tags_snapshot();
  const std::vector<TagPtr>& tags = *list;
  std::unordered_map<std::string_view, std::size_t> by_path;
  by_path.reserve(tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) by_path.emplace(tags[i]->path, i);
  std::vector<std::size_t> roots(tags.size());
  for (std::size_t i = 0; i < roots.size(); ++i) roots[i] = i;
  std::sort(roots.begin(), roots.end(), [&](std::size_t a, std::size_t b) { return tags[a]->path < tags[b]->path; });

  std::vector<char> marked(tags.size(), 0);  // 1 being visited, 2 done
  auto out = std::make_shared<std::vector<TagPtr>>();
  out->reserve(tags.size());
  struct Frame {
    std::size_t tag;
    PathSetPtr inputs;
    std::size_t next;
  };
  std::vector<Frame> stack;
  for (std::size_t root : roots) {
    if (marked[root]) continue;
    marked[root] = 1;
    stack.push_back({root, dx_static(*tags[root]), 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next < f.inputs->size()) {
        const std::string& p = (*f.inputs)[f.next++];
        auto it = by_path.find(p);
        if (it == by_path.end() || marked[it->second]) continue;
        const std::size_t d = it->second;
        marked[d] = 1;
        stack.push_back({d, dx_static(*tags[d]), 0});
        continue;
      }
      marked[f.tag] = 2;
      out->push_back(tags[f.tag]);
      stack.pop_back();
    }
  }
  order_ = std::move(out);
  order_version_ = version;
  return order_;
}

// --- bulk changes --------------------------------------------------------------------------------

DerivedTags::BulkChanges::BulkChanges(DerivedTags& dx) noexcept : dx_(dx) { ++dx_.bulk_; }

DerivedTags::BulkChanges::~BulkChanges() { dx_.bulk_exit(); }

void DerivedTags::bulk_exit() {
  --bulk_;
  if (bulk_ > 0 || !bulk_dirty_) return;
  bulk_dirty_ = false;
  std::set<std::int64_t> ids;
  std::set<std::string> paths;
  ids.swap(bulk_ids_);
  paths.swap(bulk_paths_);
  version_ = -1;
  try {
    dx_recalc_affected(ids, paths);
  } catch (const std::exception& e) {
    logger().exception(e, "erro ao recalcular as tags calculadas depois da importação");
  }
}

std::size_t DerivedTags::dx_recalc_affected(const std::set<std::int64_t>& ids, const std::set<std::string>& paths) {
  dx_reindex();
  std::unordered_set<std::int64_t> affected;
  for (std::int64_t id : ids)
    if (engine_.tags_by_id().contains(id)) affected.insert(id);
  std::vector<std::string> work(paths.begin(), paths.end());
  for (std::int64_t id : affected) work.push_back((*engine_.tags_by_id().find(id))->path);
  std::unordered_set<std::string> seen;
  while (!work.empty()) {
    std::string p = std::move(work.back());
    work.pop_back();
    if (!seen.insert(p).second) continue;
    auto it = index_.find(p);
    if (it == index_.end()) continue;
    for (const TagPtr& t : it->second)
      if (affected.insert(t->id).second) work.push_back(t->path);
  }
  if (affected.empty()) return 0;
  std::size_t count = 0;
  const TagList order = order_snapshot();
  for (const TagPtr& t : *order) {
    if (!affected.count(t->id)) continue;
    recalc_guarded(t, true);
    ++count;
  }
  return count;
}

std::size_t DerivedTags::recalc_all(bool notify, bool /*check_cycles*/) {
  std::size_t count = 0;
  const TagList order = order_snapshot();
  for (const TagPtr& t : *order) {
    recalc_guarded(t, notify);
    ++count;
  }
  return count;
}

// --- periodic recalculation ----------------------------------------------------------------------

void DerivedTags::dx_periodic_pass(double now) {
  if (engine_.tags_by_id().derived().empty()) return;
  // The tags with an interval, listed again only when a derived tag was
  // stored or removed: a pass touches them alone.
  const auto version = static_cast<std::int64_t>(engine_.tags_by_id().derived_version());
  if (version != periodic_version_) {
    periodic_.clear();
    std::unordered_set<std::int64_t> ids;
    const TagList list = tags_snapshot();
    for (const TagPtr& t : *list)
      if (t->kind == "expression" && interval_of(*t) != 0) {
        periodic_.push_back(t);
        ids.insert(t->id);
      }
    for (auto it = next_.begin(); it != next_.end();) it = ids.count(it->first) ? std::next(it) : next_.erase(it);
    periodic_version_ = version;
  }
  for (const TagPtr& t : periodic_) {
    const double iv = interval_of(*t);
    if (iv == 0) {
      next_.erase(t->id);
      continue;
    }
    auto it = next_.find(t->id);
    if (it == next_.end()) {
      next_.emplace(t->id, now + iv / 1000.0);
      continue;
    }
    if (now < it->second) continue;
    it->second = std::max(it->second + iv / 1000.0, now);
    try {
      recalc(t, true);
    } catch (const std::exception& e) {
      logger().exception(e, "{}: erro ao recalcular", t->path);
    }
  }
}

std::optional<double> DerivedTags::due_time(std::int64_t id) const {
  auto it = next_.find(id);
  if (it == next_.end()) return std::nullopt;
  return it->second;
}

// --- expression test -------------------------------------------------------------------------------

ExpressionTest DerivedTags::test_expression(std::string_view code, std::string_view path, std::string_view datatype) {
  ExpressionTest out;
  expr::CompiledPtr compiled;
  try {
    // One-off texts stay out of the shared compile cache.
    compiled = expr::compile_uncached(code);
  } catch (const expr::ExprError& e) {
    out.result = Json{{"ok", false}, {"error", e.msg()}, {"pos", e.pos() ? Json(*e.pos()) : Json()}};
    return out;
  }
  const std::string norm = path.empty() ? std::string() : normalize_path(path);
  TagPtr me;
  if (!norm.empty())
    if (TagPtr* t = engine_.tags_by_path().find(norm)) me = *t;
  Tag probe;
  probe.id = -1;
  probe.path = norm.empty() ? std::string("[default]__teste__") : norm;
  probe.kind = "expression";
  probe.datatype = std::string(datatype);
  probe.expression = Json{{"code", std::string(code)}};

  Json paths = Json::array();
  for (const auto& p : compiled->paths()) paths.push_back(p);
  DxReader rd(engine_, me ? me.get() : &probe);
  auto eval_error = [&](std::string message) {
    out.read_paths = std::move(rd.order());
    out.result = Json{{"ok", false}, {"error", std::move(message)}, {"pos", nullptr}, {"paths", paths}};
    return out;
  };
  expr::Value v;
  try {
    v = compiled->run(rd);
  } catch (const expr::ExprError& e) {
    return eval_error(e.msg());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    // Whatever else stops the evaluation is the answer of the test, not a
    // failure of the request.
    const char* kind = failure_kind(e);
    return eval_error(kind ? fmt::format("erro na expressão: {}: {}", kind, e.what())
                           : fmt::format("erro na expressão: {}", e.what()));
  }
  out.read_paths = std::move(rd.order());

  Quality q = rd.quality();
  std::optional<std::string> err = rd.error();
  const bool non_finite = v.is_float() && !std::isfinite(v.as_float());
  if (non_finite) {
    q = Quality::BAD;
    err = NOT_A_NUMBER;
  }
  Json converted;
  if (!v.is_null() && q != Quality::BAD) {
    try {
      converted = probe.coerce(expr::to_json(v));
    } catch (const std::exception& e) {
      if (!dynamic_cast<const std::invalid_argument*>(&e) && !dynamic_cast<const std::out_of_range*>(&e) &&
          !dynamic_cast<const std::overflow_error*>(&e))
        throw;
      q = Quality::BAD;
      err = conversion_error(v, datatype);
      converted = nullptr;
    }
  }
  Json value;
  if (!converted.is_null())
    value = std::move(converted);
  else if (!v.is_null() && !non_finite)
    value = expr::to_json(v);
  out.result = Json{{"ok", true},
                    {"value", std::move(value)},
                    {"quality", to_string(q)},
                    {"error", err ? Json(*err) : Json()},
                    {"paths", std::move(paths)},
                    {"dynamic", compiled->dynamic()}};
  return out;
}

}  // namespace ox::tags
