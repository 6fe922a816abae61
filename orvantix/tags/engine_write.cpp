// Writes routed by the tag's kind (references followed to their source,
// remote tags to the linked server, device tags to their device) and the
// engine half of a device variable write.
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/engine_state.hpp"
#include "orvantix/tags/internal.hpp"

namespace ox::tags {

namespace {

std::string bad_value_text(const std::string& datatype, const Json& raw) {
  return "valor inválido para " + datatype + ": " + quoted(raw);
}

// Only validates: the raw value travels on unchanged, each hop converts it
// by its own datatype.
template <class Record>
void check_converts(const Record& r, const Json& raw) {
  try {
    (void)r.coerce(raw);
  } catch (const std::invalid_argument&) {
    std::throw_with_nested(TagError("bad_value", bad_value_text(r.datatype, raw)));
  }
}

}  // namespace

asio::awaitable<TagPtr> TagEngine::write_async(Json ref, Json raw, int depth) {
  check_standby();
  TagPtr tag = get(ref);
  if (!tag->active()) co_return write(ref, raw);

  if (tag->kind == "reference") {
    if (!tag->writable)
      throw TagError(
          "read_only",
          tag->path + ": a escrita desta referência está desligada (Escrita vai para a original)");
    std::string source_path;
    if (tag->reference.is_object()) {
      auto it = tag->reference.find("path");
      if (it != tag->reference.end() && it->is_string()) source_path = it->get<std::string>();
    }
    const TagPtr* source = paths_.find(source_path);
    if (!source)
      throw TagError("device_error", tag->path + ": tag original não encontrada: " + source_path);
    if (depth > MAX_REF_DEPTH)
      throw TagError("conflict", tag->path + ": referências demais em sequência");
    check_converts(*tag, raw);
    const std::string target = (*source)->path;
    co_await write_async(Json(target), raw, depth + 1);
    logger().info("escrita: {} = {} (na original {})", tag->path, quoted(raw), target);
    co_return tag;
  }

  if (tag->kind == REMOTE_KIND) {
    if (!tag->can_write()) throw TagError("read_only", "tag somente leitura: " + tag->path);
    check_converts(*tag, raw);
    if (!remote_port_) throw TagError("device_error", tag->path + ": VantLink desligado");
    co_await remote_port_->write(tag, raw);
    co_return tag;
  }

  if (tag->kind == "device") {
    if (!tag->_var)
      throw TagError("device_error", tag->error && !tag->error->empty()
                                         ? *tag->error
                                         : tag->path + ": variável de origem não existe");
    if (!tag->can_write()) throw TagError("read_only", "tag somente leitura: " + tag->path);
    check_converts(*tag, raw);
    const VariablePtr var = tag->_var;
    co_await write_variable(var->device, var->name, raw);
    logger().info("escrita: {} = {}", tag->path, quoted(raw));
    co_return tag;
  }

  co_return write(ref, raw);
}

asio::awaitable<VariablePtr> TagEngine::write_variable(std::string device, std::string name,
                                                       Json raw) {
  // A reserve server on standby, or one an operator has stopped, must not
  // compete with the active server for the controller: no write leaves here.
  check_standby();
  VariablePtr var = get_variable(device, name);
  if (!var->writable)
    throw TagError("read_only", "variável somente leitura: " + device + "/" + var->name);
  Json value;
  try {
    value = var->coerce(raw);
  } catch (const std::invalid_argument&) {
    std::throw_with_nested(TagError("bad_value", bad_value_text(var->datatype, raw)));
  }
  // NaN and infinities have no defined effect on a controller's setpoint.
  if (value.is_number_float() && !std::isfinite(value.get<double>()))
    throw TagError("bad_value", bad_value_text(var->datatype, raw));
  if (!device_io_) {
    const std::string reason = "dispositivo '" + var->device + "' não existe";
    logger().warning("escrita falhou: {}/{} = {} ({})", device, var->name, quoted(value), reason);
    throw TagError("device_error", reason);
  }
  co_await device_io_->write(device, var, value);
  co_return var;
}

}  // namespace ox::tags
