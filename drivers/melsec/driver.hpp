#pragma once
// The driver of one MELSEC device: its connection lifecycle (lazy connect,
// attempts spaced by the reconnection delay on a monotonic clock, a probe
// read that proves a UDP connection, a drop after every communication
// failure) and the word and bit requests every read and write is made of.
// The requests of one device never overlap: `_lock` is held around every
// use of the connection.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/base.hpp"
#include "drivers/melsec/config.hpp"
#include "drivers/melsec/planner.hpp"
#include "drivers/melsec/protocol.hpp"
#include "orvantix/async/sync.hpp"

namespace ox::drivers::melsec {

class MelsecDriver : public Driver {
 public:
  // Does no input or output and checks nothing.
  explicit MelsecDriver(MelsecDeviceConfig cfg);
  ~MelsecDriver() override;

  const MelsecDeviceConfig cfg;
  DriverStats stats;

  // Seconds of a monotonic clock; tests drive their own.
  std::function<double()> monotonic;

  // DISABLED while the device is disabled, STOPPED while not running, the
  // connection state otherwise.
  DriverStatus status() const override;
  // A live connection: the transport is open and the state says so.
  bool connected() const;
  asio::awaitable<void> start() override;
  asio::awaitable<void> stop() override;

  // The variable `path` at `address`, read with this device's family.
  // Throws DriverError "<path>: ...".
  McTagPtr build_tag(std::string path, const Json& address, const Json& mc_type = Json(),
                     const Json& length = Json(0)) const;
  // Plans every variable in blocks again from the next read on.
  void reset_isolation() override;

  // One result per variable, never an exception for the controller or the
  // connection: a failure makes the variables concerned Bad.
  asio::awaitable<TagValues> read(std::vector<DriverTagPtr> tags) override;
  // Throws DriverError naming the variable for every failure.
  asio::awaitable<void> write(DriverTagPtr tag, Value value) override;
  // Identity, state, isolated addresses, then the request statistics.
  Json diagnostics() const override;

  // The monitoring timer of every request, in units of 250 ms.
  int _timer() const;
  // The most words one request carries.
  int _max_words() const;

  // The parts below run with `_lock` held by the caller.
  asio::awaitable<void> _close();
  // Returns with a usable connection in `_t`; throws CommError.
  asio::awaitable<void> _ensure_connected();
  // Counts the communication failure, logs it and drops the connection.
  asio::awaitable<void> _drop(std::string msg, bool timeout = false);

  // One request each, over the open connection. CommError and PlcError pass
  // on unchanged; a read is counted in `stats` when it succeeds.
  asio::awaitable<Bytes> _read_words(std::string_view device, std::int64_t start, std::int64_t words);
  asio::awaitable<void> _write_words(std::string_view device, std::int64_t start, Bytes data);
  asio::awaitable<void> _write_bit(std::string_view device, std::int64_t number, bool value);

  std::unique_ptr<Transport> _t;
  AsyncMutex _lock;
  bool _running = false;
  DriverStatus _status = DriverStatus::STOPPED;
  double _next_try = 0.0;
  // Variables read alone, by key, with the controller's last refusal of
  // that variable (empty while it reads fine). Emptied only as a whole.
  std::map<McTag::Key, std::string> _isolated;

  // Reads the planned blocks; CommError when the connection fails.
  asio::awaitable<TagValues> _read_all(const std::vector<McTagPtr>& tags);

 private:
  asio::awaitable<Bytes> request(Bytes req, std::size_t expect_1e);
};

}  // namespace ox::drivers::melsec
