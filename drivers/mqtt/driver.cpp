#include "drivers/mqtt/driver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "drivers/mqtt/packet.hpp"
#include "drivers/mqtt/values.hpp"
#include "orvantix/async/errors.hpp"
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

}  // namespace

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
      if (is_cancellation(e)) throw;
      stats.record_error(std::string("erro inesperado: ") + e.what());
      mqtt_logger().exception(e, "{}: erro no driver MQTT", name);
      failed = true;
    } catch (const std::exception& e) {
      // Anything else (a TLS setup that fails, a refused allocation) must not
      // end the loop: it is recorded and the connection tried again.
      stats.record_error(std::string("erro inesperado: ") + e.what());
      mqtt_logger().exception(e, "{}: erro no driver MQTT", name);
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
