// The driver object: construction, status, start and stop, the connection
// check with its reconnect throttle and tag-list reload, the messages for
// failed and lost connections, and the diagnostics.
#include "drivers/ethernetip/driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox::drivers::ethernetip {

namespace {

log::Logger& eip_log() {
  static log::Logger& l = log::get("orvantix.drivers.ethernetip");
  return l;
}

double eip_steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool eip_contains_any(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s.find(w) != std::string_view::npos) return true;
  return false;
}

bool eip_is_timeout(const std::string& msg) { return msg.find("não respondeu") != std::string::npos; }

std::string eip_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A revision part as the connection log line and diagnostics print it.
std::string eip_part(const Json& rev, const char* key) {
  if (!rev.is_object() || !rev.contains(key) || rev[key].is_null()) return "None";
  return json::py_str(rev[key]);
}

}  // namespace

bool available() { return true; }

std::string general_number(double v) { return fmt::format("{:.6g}", v); }

EipDriver::EipDriver(EipDeviceConfig c)
    : cfg([&c] {
        c.validate();
        return std::move(c);
      }()) {
  name = cfg.name;
}

EipDriver::~EipDriver() = default;

void EipDriver::set_clock(std::function<double()> clock) { clock_ = std::move(clock); }
double EipDriver::now() const { return clock_ ? clock_() : eip_steady_seconds(); }

DriverStatus EipDriver::status() const { return cfg.enabled ? status_ : DriverStatus::DISABLED; }
bool EipDriver::connected() const { return plc_ != nullptr && status_ == DriverStatus::CONNECTED; }
std::string EipDriver::target() const { return fmt::format("{}:{}", cfg.host, cfg.port); }

EipTag EipDriver::build_tag(std::string path, const Json& tag) const { return EipTag::build(std::move(path), tag); }

void EipDriver::reset_isolation() {
  bad_.clear();
  reload_tags_ = true;
}

const TagList* EipDriver::tag_list() const {
  if (!plc_) return nullptr;
  return plc_->loaded_tags().get();
}

// --- messages -----------------------------------------------------------------------

std::string EipDriver::connect_msg(const ErrorLink& chain) const {
  std::string text;
  int n = 0;
  for (const ErrorLink* e = &chain; e != nullptr && n < 6; e = e->cause.get(), ++n) {
    if (n > 0) text += " | ";
    text += e->kind + ": " + e->text;
  }
  text = eip_lowered(text);
  const std::string where = target();
  if (eip_contains_any(text, {"refused", "10061", "errno 111"}))
    return fmt::format("o CLP recusou a conexão em {}: confira o IP e se a porta {} está liberada", where, cfg.port);
  if (eip_contains_any(text, {"timed out", "timeout"}))
    return fmt::format("o CLP não respondeu em {} ({} s): CLP desligado, IP errado ou fora da rede", where,
                       general_number(cfg.timeout));
  if (eip_contains_any(text, {"failed to open", "unreachable", "no route"}))
    return fmt::format("sem conexão com {}: CLP desligado, IP errado ou fora da rede", where);
  if (eip_contains_any(text, {"plc info", "did not connected", "forward"})) {
    if (cfg.plc_type == "Micro800")
      return fmt::format("o CLP {} não aceitou a conexão CIP: confira se é mesmo um Micro800", where);
    return fmt::format(
        "o CLP {} não aceitou a conexão CIP pelo caminho {}: confira o slot da CPU (ControlLogix: posição da CPU no "
        "rack; CompactLogix: 0) ou o tipo de CLP",
        where, cfg.path());
  }
  if (eip_contains_any(text, {"attribute list", "tag list", "data type", "template"}))
    return fmt::format("o CLP {} conectou, mas a lista de tags não pôde ser lida: {}", where, chain.text);
  if (eip_contains_any(text, {"broken", "reset", "closed"})) return fmt::format("o CLP {} fechou a conexão", where);
  return fmt::format("falha ao conectar em {}: {}", where, chain.text);
}

std::string EipDriver::lost_msg(const CipError& e) const {
  const auto& cause = e.cause();
  if (cause && (eip_lowered(cause->text).find("timed out") != std::string::npos || cause->kind == "TimeoutError"))
    return fmt::format("o CLP não respondeu em {} s ({})", general_number(cfg.timeout), target());
  return fmt::format("conexão com {} caiu ({})", target(), e.what());
}

// --- connection ---------------------------------------------------------------------

asio::awaitable<void> EipDriver::close() {
  // Out of reach of every other operation before anything is awaited.
  std::unique_ptr<FastLogix> c = std::move(plc_);
  plc_.reset();
  if (!c) co_return;
  try {
    co_await c->disconnect_plc();
  } catch (const std::exception&) {
    // The socket is closed whatever the controller answered.
  }
}

asio::awaitable<void> EipDriver::drop(const std::string& msg) {
  co_await close();
  status_ = DriverStatus::DISCONNECTED;
  last_attempt_ = now();
  stats.record_error(msg, eip_is_timeout(msg));
  eip_log().warning("{}: {}", name, msg);
}

asio::awaitable<void> EipDriver::ensure_connected() {
  if (plc_ && plc_->plc_connected()) {
    if (reload_tags_) {
      reload_tags_ = false;
      plans_.clear();
      plc_->forget_reads();
      std::optional<std::string> failure;
      try {
        co_await plc_->load_tag_list(cfg.program_tags ? std::optional<std::string>("*") : std::nullopt);
      } catch (const CipError& e) {
        failure = fmt::format("falha ao recarregar a lista de tags de {}: {}", target(), e.what());
      }
      if (failure) {
        co_await close();
        throw CommError(*failure);
      }
    }
    co_return;
  }
  if (plc_) co_await close();
  const double t = now();
  if (last_attempt_ != 0.0 && t - last_attempt_ < cfg.reconnect_delay) {
    const std::string last = stats.last_error.value_or("");
    throw CommError(last.empty() ? "Sem comunicação" : last);
  }
  last_attempt_ = t;
  status_ = DriverStatus::CONNECTING;
  auto fresh = std::make_unique<FastLogix>(co_await asio::this_coro::executor, cfg.path(), true, cfg.program_tags);
  fresh->io_timeout = cfg.timeout;
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<ErrorLink> failure;
  try {
    const bool ok = co_await fresh->connect_plc();
    if (!ok)
      failure = ErrorLink{"CommError", "o CLP não registrou a sessão EtherNet/IP", nullptr};
    else if (!fresh->plc_connected())
      failure = ErrorLink{"CommError", "conexão fechada pelo CLP", nullptr};
  } catch (const CipError& e) {
    failure = *e.chain();
  } catch (const std::exception& e) {
    failure = ErrorLink{"Exception", e.what(), nullptr};
  }
  if (failure) {
    try {
      co_await fresh->disconnect_plc();
    } catch (const std::exception&) {
    }
    status_ = DriverStatus::DISCONNECTED;
    throw CommError(connect_msg(*failure));
  }
  plc_ = std::move(fresh);
  reload_tags_ = false;
  const Json& ci = plc_->controller_info();
  info = ci.is_object() ? ci : Json::object();
  stats.record_ok(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  status_ = DriverStatus::CONNECTED;
  const Json rev = info.contains("revision") && info["revision"].is_object() ? info["revision"] : Json::object();
  const auto tags = plc_->loaded_tags();
  eip_log().info("EtherNet/IP conectado: {} ({}, {} v{}.{}, {} tags)", name, cfg.path(),
                 info.contains("product_name") ? json::py_str(info["product_name"]) : std::string("None"),
                 eip_part(rev, "major"), eip_part(rev, "minor"), tags ? tags->size() : 0);
}

asio::awaitable<void> EipDriver::start() {
  running_ = true;
  if (!cfg.enabled) co_return;
  // A live connection stays shown as connected: the check below finds it
  // and changes nothing.
  if (!connected()) status_ = DriverStatus::CONNECTING;
  std::optional<std::string> failure;
  {
    auto guard = co_await lock_.lock();
    try {
      co_await ensure_connected();
    } catch (const CommError& e) {
      failure = e.what();
    }
  }
  if (failure) {
    status_ = DriverStatus::DISCONNECTED;
    stats.record_error(*failure, eip_is_timeout(*failure));
  }
}

asio::awaitable<void> EipDriver::stop() {
  running_ = false;
  {
    auto guard = co_await lock_.lock();
    co_await close();
  }
  status_ = DriverStatus::STOPPED;
}

// --- diagnostics --------------------------------------------------------------------

Json EipDriver::diagnostics() const {
  Json d = Json::object();
  d["name"] = name;
  d["driver"] = cfg.driver;
  d["status"] = std::string(to_string(status()));
  d["connected"] = connected();
  d["host"] = target();
  d["path"] = cfg.path();
  d["plc_type"] = cfg.plc_type;
  d["product_name"] = info.contains("product_name") ? info["product_name"] : Json();
  const Json* rev = info.contains("revision") ? &info["revision"] : nullptr;
  if (rev && !rev->is_null() && !rev->empty() && !(rev->is_string() && rev->get_ref<const std::string&>().empty()))
    d["revision"] = eip_part(*rev, "major") + "." + eip_part(*rev, "minor");
  else
    d["revision"] = nullptr;
  d["program_name"] = info.contains("name") ? info["name"] : Json();
  d["keyswitch"] = connected() && info.contains("keyswitch") ? info["keyswitch"] : Json();
  const auto tags = plc_ ? plc_->loaded_tags() : nullptr;
  d["tags"] = tags ? tags->size() : 0;
  d["isolated_addresses"] = bad_.size();
  Json iso = Json::array();
  for (const auto& [tag, err] : bad_) {  // std::map: byte order of the names
    if (iso.size() >= 50) break;
    iso.push_back(tag + ": " + err);
  }
  d["isolated"] = std::move(iso);
  const Json counters = stats.to_dict();
  for (const auto& [k, v] : counters.items()) d[k] = v;
  return d;
}

}  // namespace ox::drivers::ethernetip
