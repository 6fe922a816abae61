#pragma once
// The MQTT device driver for plain topics: one broker connection kept up by
// a connection loop, the topics of the variables subscribed on every
// connection, the last message of each topic kept, and reads answered from
// it (a text, a number or one field of a JSON message). Writes publish at
// once. Everything runs on the event loop that ran start(), one step at a
// time, without locks.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drivers/base.hpp"
#include "drivers/mqtt/client.hpp"
#include "drivers/mqtt/config.hpp"
#include "drivers/mqtt/values.hpp"
#include "orvantix/async/sync.hpp"
#include "orvantix/async/task.hpp"

namespace ox::drivers::mqtt {

class MqttDriver final : public Driver {
 public:
  // Filters per SUBSCRIBE request.
  static constexpr std::size_t SUBSCRIBE_BATCH = 50;

  explicit MqttDriver(MqttDeviceConfig cfg, std::function<bool()> active = {});
  ~MqttDriver() override;

  const MqttDeviceConfig cfg;
  DriverStats stats;
  // Whether this server is the active one of a redundant pair.
  std::function<bool()> active;
  // Called with the device name when a message a variable reads arrived.
  std::function<void(const std::string&)> on_data;

  DriverStatus status() const override;
  bool connected() const;
  asio::awaitable<void> start() override;
  asio::awaitable<void> stop() override;
  asio::awaitable<TagValues> read(std::vector<DriverTagPtr> tags) override;
  asio::awaitable<void> write(DriverTagPtr tag, Value value) override;
  Json diagnostics() const override;

  // The variable record from its stored MQTT fields; subscribes a new topic.
  std::shared_ptr<const MqttTag> build_tag(std::string path, const Json& spec,
                                           std::string datatype = "Float");

  // The client's message callback; public so a test can feed messages.
  void on_message(const std::string& topic, const std::string& payload, bool retain);
  // Subscribes the wanted filters this connection has not asked for yet.
  asio::awaitable<void> subscribe_all();

  const std::set<std::string>& subscribed() const { return subscribed_; }
  const std::set<std::string>& refused() const { return refused_; }
  std::uint64_t rx_count() const { return rx_count_; }

 private:
  TagValue read_topic(const MqttTag& t, double now) const;
  asio::awaitable<void> run();
  asio::awaitable<void> close_client(bool graceful);
  void spawn(std::string name, asio::awaitable<void> op);

  std::shared_ptr<MqttClient> client_;
  std::set<std::string> wanted_;
  std::set<std::string> subscribed_;
  // Filters the broker refused on this connection: reads of them say so.
  std::set<std::string> refused_;
  std::map<std::string, std::pair<std::string, double>> topics_;
  std::uint64_t rx_count_ = 0;
  std::uint64_t tx_count_ = 0;
  bool running_ = false;
  bool connecting_ = false;
  AsyncEvent closed_;
  std::optional<Executor> ex_;
  std::unique_ptr<TaskGroup> tasks_;
  std::optional<Task> loop_;
};

}  // namespace ox::drivers::mqtt
