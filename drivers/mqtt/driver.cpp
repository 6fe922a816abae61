#include "drivers/mqtt/driver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "drivers/mqtt/packet.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox::drivers::mqtt {

namespace {

log::Logger& mqtt_logger() {
  static log::Logger& l = log::get("orvantix.drivers.mqtt");
  return l;
}

std::optional<double> float_of_text(std::string s) {
  for (char& c : s)
    if (c == ',') c = '.';
  return text::parse_float(s);
}

std::string shown40(std::string_view s) { return text::py_repr(text::cut_chars(s, 40)); }

Value json_scalar(const Json& j) {
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number_integer() || j.is_number_unsigned()) {
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return j.get<double>();
    return j.get<std::int64_t>();
  }
  if (j.is_number_float()) return j.get<double>();
  return j.get<std::string>();
}

}  // namespace

std::string payload_text(std::string_view payload) { return text::strip(utf8_replace(payload)); }

Value parse_scalar(std::string_view in, std::string_view datatype) {
  const std::string s = text::strip(in);
  if (datatype == "String") {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
      try {
        Json j = Json::parse(s);
        if (j.is_string()) return j.get<std::string>();
      } catch (const std::exception&) {
      }
    }
    return s;
  }
  const std::string low = text::lower(s);
  if (datatype == "Bool") {
    if (auto b = text::parse_bool_word(low, {"1", "true", "on", "sim", "yes", "ligado", "verdadeiro"},
                                       {"0", "false", "off", "nao", "não", "no", "desligado", "falso"}))
      return *b;
    if (auto x = float_of_text(low)) return *x != 0.0;
    throw ValueRefused("valor booleano inválido: " + shown40(s));
  }
  if (!s.empty() && (s[0] == '{' || s[0] == '['))
    throw ValueRefused("a mensagem é um JSON: informe o campo JSON na variável");
  if (low == "true" || low == "false") return low == "true";
  auto x = float_of_text(s);
  if (x && datatype == "Float") return *x;
  if (!x || !std::isfinite(*x) || std::fabs(*x) >= 9.2e18)
    throw ValueRefused("valor numérico inválido: " + shown40(s));
  return static_cast<std::int64_t>(std::trunc(*x));
}

Value extract(std::string_view payload, const JsonPath& path, std::string_view datatype) {
  const std::string t = payload_text(payload);
  if (path.empty()) return parse_scalar(t, datatype);
  Json doc;
  try {
    doc = Json::parse(t, nullptr, true, false);
  } catch (const std::exception&) {
    throw ValueRefused("a mensagem não é um JSON válido");
  }
  const Json* cur = &doc;
  JsonPath walked;
  for (const auto& p : path) {
    walked.push_back(p);
    if (const auto* idx = std::get_if<std::int64_t>(&p)) {
      if (!cur->is_array() || *idx >= static_cast<std::int64_t>(cur->size()))
        throw ValueRefused("posição " + path_text(walked) + " não existe no JSON");
      cur = &(*cur)[static_cast<std::size_t>(*idx)];
    } else {
      const auto& name = std::get<std::string>(p);
      if (!cur->is_object() || !cur->contains(name))
        throw ValueRefused("campo " + path_text(walked) + " não existe no JSON");
      cur = &(*cur)[name];
    }
  }
  if (cur->is_object() || cur->is_array())
    throw ValueRefused(path_text(walked) + " é um objeto/lista JSON, não um valor");
  if (cur->is_null()) throw ValueRefused(path_text(walked) + " é null no JSON");
  if (cur->is_string() && datatype != "String") return parse_scalar(cur->get<std::string>(), datatype);
  return json_scalar(*cur);
}

std::string write_payload(const Value& value, std::string_view datatype) {
  if (datatype == "Bool") {
    // A text written to a boolean variable is read by its words: the text
    // "false" must publish false, not the truth of a non-empty text.
    if (const auto* s = std::get_if<std::string>(&value)) {
      auto v = parse_scalar(*s, "Bool");
      return std::get<bool>(v) ? "true" : "false";
    }
  }
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "null";
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<T, double>) return text::float_to_text(v);
        else return v;
      },
      value);
}

MqttDriver::MqttDriver(MqttDeviceConfig c, std::function<bool()> act)
    : cfg(std::move(c)), active(act ? std::move(act) : [] { return true; }) {
  name = cfg.name;
}

MqttDriver::~MqttDriver() {
  if (tasks_) tasks_->cancel_all();
}

bool MqttDriver::connected() const { return client_ && client_->connected(); }

DriverStatus MqttDriver::status() const {
  if (!cfg.enabled) return DriverStatus::DISABLED;
  if (!running_) return DriverStatus::STOPPED;
  if (connected()) return DriverStatus::CONNECTED;
  if (connecting_ && (!stats.last_error || stats.last_error->empty())) return DriverStatus::CONNECTING;
  return DriverStatus::DISCONNECTED;
}

void MqttDriver::spawn(std::string task_name, asio::awaitable<void> op) {
  if (!tasks_ || tasks_->stopped()) return;
  tasks_->spawn(std::move(task_name), std::move(op));
}

asio::awaitable<void> MqttDriver::start() {
  if (!cfg.enabled || running_) co_return;
  running_ = true;
  ex_ = co_await asio::this_coro::executor;
  tasks_ = std::make_unique<TaskGroup>(*ex_, "mqtt:" + name);
  tasks_->spawn("mqtt-" + name, run());
}

asio::awaitable<void> MqttDriver::stop() {
  running_ = false;
  if (tasks_) {
    co_await tasks_->stop(std::chrono::seconds(5));
    tasks_.reset();
  }
  co_await close_client(true);
}

asio::awaitable<void> MqttDriver::close_client(bool graceful) {
  auto c = std::exchange(client_, nullptr);
  if (!c) co_return;
  try {
    if (graceful) co_await c->disconnect();
    else co_await c->close();
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> MqttDriver::run() {
  while (running_) {
    connecting_ = true;
    std::shared_ptr<MqttClient> client;
    bool failed = false;
    try {
      MqttOptions o;
      o.client_id = cfg.effective_client_id();
      o.username = cfg.username;
      o.password = cfg.password;
      o.keepalive = static_cast<int>(cfg.keepalive);
      if (cfg.tls) o.ssl_context = make_ssl_context(cfg.tls_verify);
      o.timeout = cfg.timeout;
      o.on_message = [this](const std::string& t, const std::string& p, bool r) { on_message(t, p, r); };
      o.on_close = [this](const std::string&) { closed_.set(); };
      client = std::make_shared<MqttClient>(*ex_, cfg.host, static_cast<int>(cfg.port), std::move(o));
      closed_.clear();
      co_await client->connect();
      client_ = client;
      subscribed_.clear();
      refused_.clear();
      co_await subscribe_all();
      stats.record_ok(0);
      stats.last_error.reset();
      connecting_ = false;
      mqtt_logger().info("{}: conectado ao broker {}:{}", name, cfg.host, cfg.port);
      while (running_ && client->connected()) {
        try {
          co_await with_timeout(closed_.wait(), std::chrono::seconds(1));
        } catch (const TimeoutError&) {
        }
        if (!client->connected()) break;
        co_await subscribe_all();
      }
      if (running_ && client_ == client) {
        const auto& why = client->closed_reason();
        const std::string reason = why && !why->empty() ? *why : "conexão caiu";
        stats.record_error(reason);
        mqtt_logger().warning("{}: {}", name, reason);
        client_.reset();
        co_await sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(cfg.reconnect_delay)));
      }
    } catch (const MqttError& e) {
      const std::string msg = e.what();
      const bool timeout = msg.find("não respond") != std::string::npos ||
                           msg.find("sem resposta") != std::string::npos;
      stats.record_error(msg, timeout);
      mqtt_logger().warning("{}: {}", name, msg);
      failed = true;
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      stats.record_error(std::string("erro inesperado: ") + e.what());
      mqtt_logger().error("{}: erro no driver MQTT", name);
      failed = true;
    } catch (const DriverError& e) {
      stats.record_error(std::string("erro inesperado: ") + e.what());
      mqtt_logger().error("{}: erro no driver MQTT", name);
      failed = true;
    }
    if (failed) {
      connecting_ = false;
      co_await close_client(false);
      co_await sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::max(0.5, cfg.reconnect_delay))));
    }
  }
}

asio::awaitable<void> MqttDriver::subscribe_all() {
  auto c = client_;
  if (!c || !c->connected()) co_return;
  std::vector<std::string> missing;
  for (const auto& f : wanted_)
    if (!subscribed_.contains(f)) missing.push_back(f);  // std::set: already sorted
  for (std::size_t at = 0; at < missing.size(); at += SUBSCRIBE_BATCH) {
    const std::size_t end = std::min(missing.size(), at + SUBSCRIBE_BATCH);
    std::vector<std::pair<std::string, int>> slice;
    for (std::size_t i = at; i < end; ++i) slice.emplace_back(missing[i], static_cast<int>(cfg.qos));
    std::vector<int> granted;
    try {
      granted = co_await c->subscribe(slice);
    } catch (const MqttError& e) {
      mqtt_logger().warning("{}: assinatura falhou: {}", name, e.what());
      co_return;
    }
    for (std::size_t i = 0; i < std::min(granted.size(), slice.size()); ++i) {
      if (granted[i] == 128) {
        mqtt_logger().warning("{}: o broker recusou a assinatura de {} (permissão?)", name, slice[i].first);
        refused_.insert(slice[i].first);
      }
      subscribed_.insert(slice[i].first);
    }
  }
}

void MqttDriver::on_message(const std::string& topic, const std::string& payload, bool) {
  const double now = wall_time();
  ++rx_count_;
  stats.last_ok_at = now;
  if (!wanted_.contains(topic)) return;
  topics_[topic] = {payload, now};
  if (on_data) {
    try {
      on_data(name);
    } catch (const std::exception& e) {
      mqtt_logger().error("{}: aviso de valor novo falhou: {}", name, e.what());
    }
  }
}

std::shared_ptr<const MqttTag> MqttDriver::build_tag(std::string path, const Json& spec,
                                                     std::string datatype) {
  Json c;
  try {
    c = clean_variable(spec);
  } catch (const DriverError& e) {
    throw DriverError(path + ": " + e.what());
  }
  if (c.contains("metric"))
    throw DriverError(path + ": variável Sparkplug B num dispositivo com o Sparkplug B desligado");
  auto t = std::make_shared<MqttTag>();
  t->path = std::move(path);
  t->topic = c["topic"].get<std::string>();
  if (c.contains("json_path")) t->json_path = parse_json_path(c["json_path"]);
  if (c.contains("write_topic")) t->write_topic = c["write_topic"].get<std::string>();
  t->datatype = std::move(datatype);
  if (!wanted_.contains(t->topic)) {
    wanted_.insert(t->topic);
    if (connected()) spawn("mqtt-sub-" + name, subscribe_all());
  }
  return t;
}

TagValue MqttDriver::read_topic(const MqttTag& t, double now) const {
  if (!subscribed_.contains(t.topic)) return TagValue::bad("assinando o tópico…");
  if (refused_.contains(t.topic))
    return TagValue::bad("o broker recusou a assinatura do tópico (permissão?)");
  auto it = topics_.find(t.topic);
  if (it == topics_.end())
    return TagValue::bad("aguardando a 1ª mensagem no tópico (o tópico não tem mensagem retida)");
  const auto& [payload, at] = it->second;
  if (cfg.stale_s != 0 && now - at > cfg.stale_s) {
    const auto age = text::round_half_even(now - at);
    return TagValue::bad("sem mensagem no tópico há " + std::to_string(age.value_or(0)) + " s");
  }
  try {
    return TagValue{extract(payload, t.json_path, t.datatype), Quality::GOOD, at, std::nullopt};
  } catch (const ValueRefused& e) {
    return TagValue::bad(e.what());
  }
}

asio::awaitable<TagValues> MqttDriver::read(std::vector<DriverTagPtr> tags) {
  TagValues out;
  if (!connected()) {
    std::string reason;
    if (!cfg.enabled) reason = "dispositivo desabilitado";
    else if (stats.last_error && !stats.last_error->empty())
      reason = "sem conexão com o broker: " + *stats.last_error;
    else reason = "conectando ao broker…";
    for (const auto& t : tags) out[t->path] = TagValue::bad(reason);
    co_return out;
  }
  const double now = wall_time();
  for (const auto& t : tags) {
    const auto* mt = dynamic_cast<const MqttTag*>(t.get());
    if (mt == nullptr) {
      out[t->path] = TagValue::bad("variável não é MQTT");
      continue;
    }
    out[t->path] = read_topic(*mt, now);
  }
  co_return out;
}

asio::awaitable<void> MqttDriver::write(DriverTagPtr tag, Value value) {
  const auto* t = dynamic_cast<const MqttTag*>(tag.get());
  if (t == nullptr) throw DriverError(name + ": variável não é MQTT");
  auto c = client_;
  if (!c || !c->connected()) throw DriverError(name + ": sem conexão com o broker");
  std::string payload;
  try {
    payload = write_payload(value, t->datatype);
  } catch (const ValueRefused& e) {
    throw DriverError(name + ": " + e.what());
  }
  const std::string& topic = t->write_topic.empty() ? t->topic : t->write_topic;
  try {
    co_await c->publish(topic, payload, static_cast<int>(cfg.qos), false);
  } catch (const MqttError& e) {
    throw DriverError(name + ": " + e.what());
  }
  ++tx_count_;
  mqtt_logger().info("{}: escrita {} = {}", name, t->path, payload);
}

Json MqttDriver::diagnostics() const {
  Json d = Json::object();
  d["name"] = name;
  d["driver"] = "mqtt";
  d["status"] = status();
  d["connected"] = connected();
  d["broker"] = cfg.host + ":" + std::to_string(cfg.port);
  d["client_id"] = cfg.effective_client_id();
  d["topics_wanted"] = wanted_.size();
  d["topics_subscribed"] = subscribed_.size();
  Json refused = Json::array();
  for (const auto& f : refused_) refused.push_back(f);
  d["subscriptions_refused"] = refused;
  d["topics_with_value"] = topics_.size();
  d["rx_messages"] = rx_count_;
  d["tx_messages"] = tx_count_;
  d["stats"] = stats.to_dict();
  return d;
}

}  // namespace ox::drivers::mqtt
