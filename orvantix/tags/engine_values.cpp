// Values entering tags: update (deadband and quality rules), the synchronous
// write of memory tags, the standby guard, and the step that applies a read
// result to a device variable and the tags it feeds.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>

#include "orvantix/logging.hpp"
#include "orvantix/tags/engine.hpp"

namespace ox::tags {

namespace {

log::Logger& logger() { return log::get("orvantix.tags"); }

bool is_nan(const Json& v) { return v.is_number_float() && std::isnan(v.get<double>()); }

// Whether a variable's stored value differs from a new one (NaN equals NaN
// here: a device that keeps answering NaN is not a change each time).
bool same_value(const Json& a, const Json& b) {
  if (is_nan(a) || is_nan(b)) return is_nan(a) && is_nan(b);
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  return a == b;
}

}  // namespace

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

std::vector<TagPtr> TagEngine::var_tags(const Variable& var) {
  if (vt_version_ != tags_by_id.version()) {
    vt_index_.clear();
    for (const auto& [id, t] : tags_by_id) {
      if (t->kind != "device" || !t->source.is_object()) continue;
      auto dev = t->source.find("device");
      auto name = t->source.find("variable");
      if (dev == t->source.end() || name == t->source.end() || !dev->is_string() ||
          !name->is_string())
        continue;
      vt_index_[VariableKey{dev->get<std::string>(), name->get<std::string>()}].push_back(t);
    }
    vt_version_ = tags_by_id.version();
  }
  auto it = vt_index_.find(VariableKey{var.device, var.name});
  return it == vt_index_.end() ? std::vector<TagPtr>{} : it->second;
}

void TagEngine::apply_var(const VariablePtr& var, const ReadResult& result, bool notify) {
  std::optional<std::string> error = result.error;
  if (result.quality == Quality::BAD && (!error || error->empty())) error = "leitura com falha";
  if (result.quality == Quality::GOOD) error.reset();
  // A Bad read keeps the last value: the tags show it with the Bad quality.
  const Json& value = result.quality == Quality::BAD ? var->value : result.value;
  const bool changed =
      !same_value(var->value, value) || var->quality != result.quality || var->error != error;
  const auto ts = static_cast<std::int64_t>(result.timestamp * 1000.0);
  if (!changed) return;
  var->value = value;
  var->quality = result.quality;
  var->timestamp = ts;
  var->error = error;
  for (const TagPtr& tag : var_tags(*var)) {
    if (!tag->active()) continue;
    const std::optional<std::int64_t> tag_ts =
        ts != 0 ? std::optional<std::int64_t>(ts) : std::nullopt;
    if (var->quality == Quality::GOOD && !var->value.is_null()) {
      tag->error.reset();
      try {
        update(tag, var->value, Quality::GOOD, tag_ts, notify);
      } catch (const std::invalid_argument& e) {
        tag->error =
            "valor " + quoted(var->value) + " incompatível com " + tag->datatype + ": " + e.what();
        update(tag, nullptr, Quality::BAD, tag_ts, notify);
      }
    } else if (var->quality == Quality::BAD) {
      tag->error = var->error;
      update(tag, nullptr, Quality::BAD, tag_ts, notify);
    }
  }
  if (notify) notify_variable(var);
}

}  // namespace ox::tags
