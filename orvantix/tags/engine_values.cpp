// Values entering tags: update (deadband and quality rules), the synchronous
// write of memory tags, the standby guard, and the step that applies a read
// result to a device variable and the tags it feeds.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>

#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/engine_state.hpp"
#include "orvantix/tags/internal.hpp"

namespace ox::tags {

ReadResult ReadResult::bad(std::string error) {
  using namespace std::chrono;
  ReadResult r;
  r.value = nullptr;
  r.quality = Quality::BAD;
  r.timestamp = duration<double>(system_clock::now().time_since_epoch()).count();
  r.error = std::move(error);
  return r;
}

bool TagEngine::update(const TagPtr& tag, const Json& value, Quality quality,
                       std::optional<std::int64_t> ts, bool notify) {
  const bool quality_changed = quality != tag->quality;
  if (value.is_null()) {
    if (!quality_changed) return false;
  } else {
    Json converted = tag->coerce(value);  // a refusal leaves the tag untouched
    if (!quality_changed && !tag->exceeds_deadband(converted)) return false;
    tag->value = std::move(converted);
  }
  tag->quality = quality;
  tag->timestamp = ts && *ts != 0 ? *ts : now_ms();
  ++value_gen_;
  if (notify) notify_value(tag);
  return true;
}

void TagEngine::check_standby() const {
  if (standby && !standby->empty()) throw TagError("standby", "escrita recusada: " + *standby);
}

void TagEngine::check_not_system(const Tag& tag) const {
  if (tag.kind == SYSTEM_KIND)
    throw TagError("read_only", tag.path + " é uma tag de sistema (mantida pelo Server)");
  if (tag.kind == REMOTE_KIND) {
    std::string server;
    if (tag.remote.is_object()) {
      auto it = tag.remote.find("server_name");
      if (it != tag.remote.end() && it->is_string()) server = it->get<std::string>();
    }
    if (server.empty()) server = "de origem";
    throw TagError("read_only",
                   tag.path + " é uma tag remota (VantLink): altere no Server " + server);
  }
}

TagPtr TagEngine::write(const Json& ref, const Json& raw) {
  check_standby();
  TagPtr tag = get(ref);
  check_not_system(*tag);
  if (!tag->active()) {
    if (tag->enabled)
      throw TagError("disabled",
                     tag->path + ": o Tag Collection " + tag->collection() + " está desabilitado");
    throw TagError("disabled", "tag desabilitada: " + tag->path);
  }
  if (tag->kind == "device" || tag->kind == REMOTE_KIND || tag->kind == "reference")
    throw TagError(
        "bad_value",
        tag->path +
            ": tag de dispositivo/remota/referência exige escrita assíncrona (write_async)");
  if (tag->kind == "expression")
    throw TagError("read_only",
                   tag->path + " é uma tag de expressão: o valor é calculado (somente leitura)");
  if (!tag->writable) throw TagError("read_only", "tag somente leitura: " + tag->path);
  Json value;
  try {
    value = tag->coerce(raw);
  } catch (const std::invalid_argument&) {
    // The conversion's own error stays attached as the cause.
    std::throw_with_nested(
        TagError("bad_value", "valor inválido para " + tag->datatype + ": " + quoted(raw)));
  }
  tag->value = std::move(value);
  tag->quality = Quality::GOOD;
  tag->timestamp = now_ms();
  ++value_gen_;
  // No deadband here: a write is announced even when the value is the same.
  notify_value(tag);
  logger().info("escrita: {} = {}", tag->path, quoted(tag->value));
  return tag;
}

std::vector<TagPtr> TagEngine::var_tags(const Variable& var) { return var_tags(VariableKey{var.device, var.name}); }

std::vector<TagPtr> TagEngine::var_tags(const VariableKey& key) {
  if (vt_version_ != ids_.version()) {
    vt_index_.clear();
    for (const auto& [id, t] : ids_) {
      if (t->kind != "device" || !t->source.is_object()) continue;
      auto dev = t->source.find("device");
      auto name = t->source.find("variable");
      if (dev == t->source.end() || name == t->source.end() || !dev->is_string() ||
          !name->is_string())
        continue;
      vt_index_[VariableKey{dev->get<std::string>(), name->get<std::string>()}].push_back(t);
    }
    vt_version_ = ids_.version();
    ++vt_builds_;
  }
  auto it = vt_index_.find(key);
  return it == vt_index_.end() ? std::vector<TagPtr>{} : it->second;
}

namespace {

bool numeric(const Json& v) { return v.is_number() || v.is_boolean(); }

double as_double(const Json& v) {
  return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
}

// Equality of read values: numbers by value across integer, real and boolean
// (1 == 1.0 == true), texts by content, a text never equals a number. NaN
// equals NaN, so that a device that keeps answering NaN is no change.
bool equal_values(const Json& a, const Json& b) {
  if (numeric(a) && numeric(b)) {
    if (a.is_number_integer() && b.is_number_integer()) {
      if (a.is_number_unsigned() || b.is_number_unsigned()) return a == b;
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    const double x = as_double(a), y = as_double(b);
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  if (numeric(a) || numeric(b)) return false;
  return a == b;
}

std::int64_t to_ms(double seconds) { return static_cast<std::int64_t>(seconds * 1000.0); }

// The per-variable offset that spreads resynchronisations: 0..RESYNC_MS/2-1.
std::int64_t resync_offset(const Variable& var) {
  std::size_t h = std::hash<std::string_view>{}(var.device);
  h ^= std::hash<std::string_view>{}(var.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return static_cast<std::int64_t>(h % static_cast<std::size_t>(TagEngine::RESYNC_MS / 2));
}

}  // namespace

void TagEngine::apply_var(const VariablePtr& var, const ReadResult* result, bool notify) {
  Variable& v = *var;
  const std::uint64_t tag_version = ids_.version();
  // The common case of every scan: the same good raw value as last time.
  if (result && !v.error && !result->value.is_null() && v._raw &&
      result->quality == Quality::GOOD && v.quality == Quality::GOOD &&
      v._sync_ver == tag_version && equal_values(result->value, *v._raw)) {
    const std::int64_t ts = to_ms(result->timestamp);
    if (ts - v._sync_ts < RESYNC_MS) {
      v.timestamp = ts;
      return;
    }
  }

  Json value;
  Quality quality = Quality::BAD;
  std::int64_t ts = 0;
  std::optional<std::string> err;
  if (!result) {
    ts = now_ms();
    err = "sem resposta do driver";
  } else if (result->quality != Quality::GOOD) {
    ts = to_ms(result->timestamp);
    err = result->error && !result->error->empty() ? *result->error : "leitura com falha";
  } else {
    try {
      value = v.coerce(result->value);
      quality = Quality::GOOD;
      ts = to_ms(result->timestamp);
    } catch (const std::invalid_argument& e) {
      value = nullptr;
      ts = now_ms();
      err = "valor " + quoted(result->value) + " incompatível com " + v.datatype + ": " + e.what();
    }
  }

  const bool changed = quality != v.quality || (!value.is_null() && !equal_values(value, v.value)) ||
                       err != v.error;
  if (!changed && v._sync_ver == tag_version && ts - v._sync_ts < RESYNC_MS) {
    v.timestamp = ts;
    return;
  }

  if (device_io_) {
    const bool was_failing = v.error && !v.error->empty();
    if (err && !err->empty() && err != v.error)
      device_io_->log_comm(var, err);
    else if ((!err || err->empty()) && was_failing)
      device_io_->log_comm(var, std::nullopt);
  }

  // A failure keeps the last good value on the variable and its tags.
  if (!value.is_null()) v.value = std::move(value);
  v.quality = quality;
  v.timestamp = ts;
  v.error = err;

  for (const TagPtr& tag : var_tags(v)) {
    if (!tag->active()) continue;  // brought up to date when it becomes active
    tag->_var = var;
    copy_from_var(tag, v, notify);
  }

  v._sync_ver = ids_.version();
  if (result && !err)
    v._raw = result->value;
  else
    v._raw.reset();
  v._sync_ts = ts - resync_offset(v);

  if (changed && notify) notify_variable(var);
}

void TagEngine::copy_from_var(const TagPtr& tag, const Variable& var, bool notify) {
  if (var.quality == Quality::GOOD && !var.value.is_null()) {
    const std::optional<std::int64_t> ts =
        var.timestamp != 0 ? std::optional<std::int64_t>(var.timestamp) : std::nullopt;
    // Cleared first, so that the value listeners already see the tag sound.
    tag->error.reset();
    try {
      update(tag, var.value, Quality::GOOD, ts, notify);
    } catch (const std::invalid_argument& e) {
      tag->error =
          "valor " + quoted(var.value) + " incompatível com " + tag->datatype + ": " + e.what();
      update(tag, nullptr, Quality::BAD, std::nullopt, notify);
    }
  } else if (var.quality == Quality::BAD) {
    tag->error = var.error;
    update(tag, nullptr, Quality::BAD, std::nullopt, notify);
  }
}

void TagEngine::set_bad(const TagPtr& tag, const std::string& error) {
  if (tag->quality != Quality::BAD || tag->error != error) logger().warning("{}: {}", tag->path, error);
  tag->error = error;
  update(tag, nullptr, Quality::BAD);
}

}  // namespace ox::tags
