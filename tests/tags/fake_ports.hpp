#pragma once
// Stand-ins for the two halves the engine calls through its ports: each call
// goes to the function a test sets (or does nothing when none is set), so a
// test sees what the engine asks and when.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/ports.hpp"

namespace ox::tags::fakes {

struct FakeDeviceIo : DeviceIoPort {
  std::function<void()> load;
  std::function<asio::awaitable<void>(const std::string& scan_class)> read;
  std::function<asio::awaitable<void>()> push;
  std::function<asio::awaitable<void>(const std::string&, const VariablePtr&, const Json&)> write_fn;
  std::function<bool(const std::string& device)> has;
  std::function<void(const std::string& device, const Json& rows)> store;
  std::function<void(const VariablePtr&, const std::optional<std::string>&)> comm;

  void load_variables() override {
    if (load) load();
  }
  asio::awaitable<void> read_planned(const std::string& scan_class) override {
    if (read) co_await read(scan_class);
  }
  asio::awaitable<void> push_read() override {
    if (push) co_await push();
  }
  asio::awaitable<void> write(const std::string& device, const VariablePtr& var, const Json& value) override {
    if (write_fn) co_await write_fn(device, var, value);
  }
  bool has_device(const std::string& device) const override { return has && has(device); }
  void store_variables(const std::string& device, const Json& rows) override {
    if (store) store(device, rows);
  }
  void log_comm(const VariablePtr& var, const std::optional<std::string>& error) override {
    if (comm) comm(var, error);
  }
  int stops = 0;
  asio::awaitable<void> stop() override {
    ++stops;
    co_return;
  }
};

// Installs a FakeDeviceIo in `engine` and gives it to the test to set up.
inline FakeDeviceIo& install_fake_io(TagEngine& engine) {
  auto port = std::make_unique<FakeDeviceIo>();
  FakeDeviceIo& ref = *port;
  engine.install_device_io(std::move(port));
  return ref;
}

// Takes the engine's derived half out while it lives, and puts it back
// when it ends. Calls without a function set go to that half (`inner`).
struct FakeDerived : DerivedPort {
  explicit FakeDerived(TagEngine& engine) : engine(engine), inner(engine.derived_port()) {
    if (inner) engine.remove_derived(*inner);
    engine.install_derived(*this);
  }
  ~FakeDerived() override {
    engine.remove_derived(*this);
    if (inner) engine.install_derived(*inner);
  }
  FakeDerived(const FakeDerived&) = delete;
  FakeDerived& operator=(const FakeDerived&) = delete;

  std::function<void(const TagPtr&)> changed;
  std::function<void(std::string_view, const TagPtr&)> structure;
  std::function<void()> loaded;
  std::function<void(const TagPtr&)> check;
  std::function<void(const TagPtr&)> recalc;
  std::function<void()> started;
  std::function<asio::awaitable<void>()> stopped;

  void value_changed(const TagPtr& tag) override {
    if (changed) changed(tag);
    else if (inner) inner->value_changed(tag);
  }
  void structure_changed(std::string_view event, const TagPtr& tag) override {
    if (structure) structure(event, tag);
    else if (inner) inner->structure_changed(event, tag);
  }
  void recalc_loaded() override {
    if (loaded) loaded();
    else if (inner) inner->recalc_loaded();
  }
  void check_cycle(const TagPtr& tag) override {
    if (check) check(tag);
    else if (inner) inner->check_cycle(tag);
  }
  void recalc_quiet(const TagPtr& tag) override {
    if (recalc) recalc(tag);
    else if (inner) inner->recalc_quiet(tag);
  }
  void start() override {
    if (started) started();
    else if (inner) inner->start();
  }
  asio::awaitable<void> stop() override {
    if (stopped) co_await stopped();
    else if (inner) co_await inner->stop();
  }

  TagEngine& engine;
  DerivedPort* inner;
};

// The linked-server half while it lives.
struct FakeRemote : RemotePort {
  explicit FakeRemote(TagEngine& engine) : engine(engine) { engine.install_remote(*this); }
  ~FakeRemote() override { engine.remove_remote(*this); }
  FakeRemote(const FakeRemote&) = delete;
  FakeRemote& operator=(const FakeRemote&) = delete;

  std::function<asio::awaitable<void>(const TagPtr&, const Json&)> write_fn;
  std::function<TagPtr(const std::string&, const Json&)> history_fn;

  asio::awaitable<void> write(const TagPtr& tag, const Json& raw) override {
    if (write_fn) co_await write_fn(tag, raw);
  }
  TagPtr set_history(const std::string& path, const Json& history) override {
    return history_fn ? history_fn(path, history) : engine.get(std::string_view(path));
  }

  TagEngine& engine;
};

}  // namespace ox::tags::fakes
