#include "drivers/melsec/driver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <set>
#include <stdexcept>

#include "drivers/manager_text.hpp"
#include "orvantix/async/errors.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox::drivers::melsec {

namespace {

log::Logger& melsec_log() {
  static log::Logger& l = log::get("orvantix.drivers.melsec");
  return l;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

MelsecDriver::MelsecDriver(MelsecDeviceConfig c) : cfg(std::move(c)), monotonic(steady_seconds) {
  name = cfg.name;
}

MelsecDriver::~MelsecDriver() = default;

DriverStatus MelsecDriver::status() const {
  if (!cfg.enabled) return DriverStatus::DISABLED;
  if (!_running) return DriverStatus::STOPPED;
  return _status;
}

bool MelsecDriver::connected() const {
  return _t && _t->open() && _status == DriverStatus::CONNECTED;
}

McTagPtr MelsecDriver::build_tag(std::string path, const Json& address, const Json& mc_type,
                                 const Json& length) const {
  return std::make_shared<const McTag>(McTag::build(std::move(path), address, mc_type, length, cfg.plc_type));
}

void MelsecDriver::reset_isolation() { _isolated.clear(); }

asio::awaitable<void> MelsecDriver::start() {
  if (!cfg.enabled) co_return;
  _running = true;
  _status = DriverStatus::CONNECTING;
  _next_try = 0.0;
  co_return;
}

asio::awaitable<void> MelsecDriver::stop() {
  // At once, before the lock: a read that begins from now on sees the
  // driver stopped, and the status says so.
  _running = false;
  {
    auto guard = co_await _lock.lock();
    co_await _close();
  }
  _status = DriverStatus::STOPPED;
}

int MelsecDriver::_timer() const {
  const double quarters = std::trunc(cfg.timeout * 4.0);
  if (!(quarters >= 1.0)) return 1;
  return static_cast<int>(std::min(quarters, 65535.0));
}

int MelsecDriver::_max_words() const { return cfg.frame() == "1E" ? MAX_WORDS_1E : MAX_WORDS_3E; }

asio::awaitable<void> MelsecDriver::_close() {
  if (_t) {
    _t->close();
    _t.reset();
  }
  co_return;
}

asio::awaitable<void> MelsecDriver::_ensure_connected() {
  if (_t && _t->open()) co_return;
  const double now = monotonic();
  if (now < _next_try) {
    if (stats.last_error && !stats.last_error->empty()) throw CommError(*stats.last_error);
    throw CommError("aguardando para reconectar");
  }
  _next_try = now + cfg.reconnect_delay;
  auto t = std::make_unique<Transport>(co_await asio::this_coro::executor, cfg.host,
                                       static_cast<int>(cfg.port), cfg.protocol == "udp",
                                       std::string(cfg.frame()), cfg.timeout);
  _status = DriverStatus::CONNECTING;
  co_await t->connect();
  _t = std::move(t);
  if (cfg.protocol == "udp") {
    // UDP has no connection to accept: only an answer proves the controller
    // is there. An end code is an answer too.
    try {
      co_await _read_words(cfg.frame() == "3E" ? "SD" : "D", 0, 1);
    } catch (const PlcError&) {
    } catch (const CommError&) {
      _t.reset();
      throw;
    }
  }
  _status = DriverStatus::CONNECTED;
  melsec_log().info("{}: conectado em {}:{} ({}, frame {}, {})", name, cfg.host, cfg.port,
                    cfg.plc_type, cfg.frame(), text::upper(cfg.protocol));
}

asio::awaitable<void> MelsecDriver::_drop(std::string msg, bool timeout) {
  stats.record_error(msg, timeout);
  melsec_log().warning("{}: {}", name, msg);
  co_await _close();
  _status = DriverStatus::DISCONNECTED;
}

asio::awaitable<Bytes> MelsecDriver::request(Bytes req, std::size_t expect_1e) {
  if (!_t) throw CommError("sem conexão com o CLP");
  Transport* t = _t.get();
  try {
    co_return co_await t->exchange(std::move(req), expect_1e);
  } catch (const boost::system::system_error& e) {
    // The caller gave up while the answer was on its way: the transport
    // closed itself, and the next request reconnects at once since the
    // connection was not lost to a fault of the controller.
    if (is_cancellation(e.code()) && !t->open()) _next_try = 0.0;
    throw;
  }
}

asio::awaitable<Bytes> MelsecDriver::_read_words(std::string_view device, std::int64_t start,
                                                 std::int64_t words) {
  const auto t0 = std::chrono::steady_clock::now();
  Bytes data;
  if (cfg.frame() == "1E") {
    Bytes req = read_words_1e(device, start, words, _timer());
    data = parse_1e(co_await request(std::move(req), static_cast<std::size_t>(words) * 2), 0x01);
  } else {
    const auto* row = find_device(device);
    if (row == nullptr) throw FrameArgumentError("dispositivo desconhecido " + std::string(device));
    Bytes req = read_words_3e(row->code, start, words, _timer(), cfg.network, cfg.station, cfg.module_io);
    data = parse_3e(co_await request(std::move(req), 0));
  }
  if (data.size() < static_cast<std::size_t>(words) * 2) throw CommError("resposta do CLP menor que o pedido");
  stats.record_ok(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  co_return data;
}

asio::awaitable<void> MelsecDriver::_write_words(std::string_view device, std::int64_t start, Bytes data) {
  if (cfg.frame() == "1E") {
    Bytes req = write_words_1e(device, start, data, _timer());
    parse_1e(co_await request(std::move(req), 0), 0x03);
  } else {
    const auto* row = find_device(device);
    if (row == nullptr) throw FrameArgumentError("dispositivo desconhecido " + std::string(device));
    Bytes req = write_words_3e(row->code, start, data, _timer(), cfg.network, cfg.station, cfg.module_io);
    parse_3e(co_await request(std::move(req), 0));
  }
}

asio::awaitable<void> MelsecDriver::_write_bit(std::string_view device, std::int64_t number, bool value) {
  const std::vector<bool> bits{value};
  if (cfg.frame() == "1E") {
    Bytes req = write_bits_1e(device, number, bits, _timer());
    parse_1e(co_await request(std::move(req), 0), 0x02);
  } else {
    const auto* row = find_device(device);
    if (row == nullptr) throw FrameArgumentError("dispositivo desconhecido " + std::string(device));
    Bytes req = write_bits_3e(row->code, number, bits, _timer(), cfg.network, cfg.station, cfg.module_io);
    parse_3e(co_await request(std::move(req), 0));
  }
}

namespace {

// The truth of a value as the tag engine hands it over: non-zero numbers
// and non-empty texts are true.
bool truthy(const Value& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (const auto* d = std::get_if<double>(&v)) return *d != 0.0;
  if (const auto* s = std::get_if<std::string>(&v)) return !s->empty();
  return false;
}

bool names_timeout(std::string_view msg) { return msg.find("não respondeu") != std::string_view::npos; }

void melsec_all_bad(const std::vector<DriverTagPtr>& tags, TagValues& out, const std::string& msg) {
  for (const auto& t : tags) out.insert_or_assign(t->path, TagValue::bad(msg));
}

}  // namespace

asio::awaitable<TagValues> MelsecDriver::read(std::vector<DriverTagPtr> tags) {
  TagValues out;
  if (tags.empty()) co_return out;
  out.reserve(tags.size());
  if (!cfg.enabled) {
    melsec_all_bad(tags, out, "Dispositivo desabilitado");
    co_return out;
  }
  if (!_running) {
    melsec_all_bad(tags, out, "Driver parado");
    co_return out;
  }
  std::vector<McTagPtr> mine;
  mine.reserve(tags.size());
  for (const auto& t : tags) {
    if (auto m = std::dynamic_pointer_cast<const McTag>(t))
      mine.push_back(std::move(m));
    else
      out.insert_or_assign(t->path, TagValue::bad("variável não é de um dispositivo MELSEC"));
  }
  auto guard = co_await _lock.lock();
  try {
    co_await _ensure_connected();
  } catch (const CommError& e) {
    const std::string msg = e.what();
    // Scans inside the reconnection delay repeat the last failure; only a
    // new attempt or a new reason is counted.
    if (_status != DriverStatus::DISCONNECTED || stats.last_error != msg)
      stats.record_error(msg, names_timeout(msg));
    _status = DriverStatus::DISCONNECTED;
    melsec_all_bad(tags, out, msg);
    co_return out;
  }
  std::string failure;
  try {
    TagValues got = co_await _read_all(mine);
    if (out.empty()) co_return got;
    for (auto& [k, v] : got) out.insert_or_assign(k, std::move(v));
    co_return out;
  } catch (const CommError& e) {
    failure = e.what();
  }
  // One communication failure answers for the whole call: values already
  // read in it are not mixed with a connection that just broke.
  co_await _drop(failure, names_timeout(failure));
  melsec_all_bad(tags, out, failure);
  co_return out;
}

asio::awaitable<TagValues> MelsecDriver::_read_all(const std::vector<McTagPtr>& tags) {
  TagValues out;
  out.reserve(tags.size());
  std::set<McTag::Key> isolated;
  for (const auto& [k, v] : _isolated) isolated.insert(k);
  std::vector<Block> pending = plan_reads(tags, _max_words(), cfg.max_gap, isolated);
  for (int pass = 0; pass < 2 && !pending.empty(); ++pass) {
    std::vector<McTagPtr> retry;
    for (const Block& b : pending) {
      const double now = wall_time();
      Bytes data;
      try {
        data = co_await _read_words(b.device, b.start, b.words);
      } catch (const PlcError& e) {
        if (b.tags.size() > 1) {
          // Which of them the controller refuses is found by reading each
          // alone; the batch refusal itself says nothing about any one.
          for (const auto& t : b.tags) {
            _isolated.try_emplace(t->key());
            retry.push_back(t);
          }
          continue;
        }
        const McTagPtr& t = b.tags.front();
        const std::string msg = e.what();
        auto it = _isolated.find(t->key());
        if (it == _isolated.end() || it->second != msg) stats.record_error(t->address.text + ": " + msg, false);
        _isolated[t->key()] = msg;
        TagValue v = TagValue::bad(t->address.text + ": " + msg);
        v.timestamp = now;
        out.insert_or_assign(t->path, std::move(v));
        continue;
      }
      for (const auto& t : b.tags) {
        TagValue v{{}, Quality::BAD, now};
        try {
          const std::int64_t off = static_cast<std::int64_t>(t->address.number) - b.start;
          if (b.bit) {
            const auto at = static_cast<std::size_t>(off / 16 * 2);
            if (at + 2 > data.size()) throw std::out_of_range("resposta do CLP menor que o pedido");
            const unsigned w = data[at] | (static_cast<unsigned>(data[at + 1]) << 8);
            v.value = ((w >> (off % 16)) & 1U) != 0;
          } else {
            const auto at = static_cast<std::size_t>(off * 2);
            const auto n = static_cast<std::size_t>(t->words()) * 2;
            if (at + n > data.size()) throw std::out_of_range("resposta do CLP menor que o pedido");
            v.value = decode(ByteView(data).subspan(at, n), t->address, t->mc_type, t->length);
          }
          v.quality = Quality::GOOD;
          if (!_isolated.empty())
            if (auto it = _isolated.find(t->key()); it != _isolated.end()) it->second.clear();
        } catch (const std::invalid_argument& e) {
          v = TagValue::bad(e.what());
          v.timestamp = now;
        } catch (const std::out_of_range& e) {
          v = TagValue::bad(e.what());
          v.timestamp = now;
        }
        out.insert_or_assign(t->path, std::move(v));
      }
    }
    pending.clear();
    for (const auto& t : retry) pending.push_back(single_block(t));
  }
  co_return out;
}

asio::awaitable<void> MelsecDriver::write(DriverTagPtr tag, Value value) {
  auto t = std::dynamic_pointer_cast<const McTag>(tag);
  if (!t) throw DriverError("variável não é de um dispositivo MELSEC");
  if (!cfg.enabled) throw DriverError("Dispositivo desabilitado");
  const McAddress& a = t->address;
  if (a.device == "X" || a.device == "DX") throw DriverError(a.text + ": entrada não se escreve");
  // A stopped driver stays off the plant: it opens no connection for a
  // write, whoever asks.
  if (!_running) throw DriverError(name + ": driver parado, escrita não enviada");
  // Encoded before the lock: a value the codec refuses costs no request and
  // no connection.
  Bytes encoded;
  const bool words = !a.bit_device() && !a.bit.has_value();
  if (words) {
    try {
      encoded = encode(value, a, t->mc_type, t->length);
    } catch (const CodecError& e) {
      throw DriverError(t->path + ": " + e.what());
    }
  }
  {
    auto guard = co_await _lock.lock();
    std::optional<std::string> comm;
    std::exception_ptr cause;
    try {
      co_await _ensure_connected();
      const auto t0 = std::chrono::steady_clock::now();
      if (a.bit_device()) {
        co_await _write_bit(a.device, a.number, truthy(value));
      } else if (a.bit) {
        const Bytes cur = co_await _read_words(a.device, a.number, 1);
        unsigned w = cur[0] | (static_cast<unsigned>(cur[1]) << 8);
        const unsigned mask = 1U << *a.bit;
        w = truthy(value) ? (w | mask) : (w & ~mask);
        co_await _write_words(a.device, a.number, Bytes{static_cast<std::uint8_t>(w & 0xFF),
                                                        static_cast<std::uint8_t>((w >> 8) & 0xFF)});
      } else {
        const std::size_t step = static_cast<std::size_t>(_max_words()) * 2;
        for (std::size_t off = 0; off < encoded.size(); off += step) {
          const std::size_t end = std::min(encoded.size(), off + step);
          co_await _write_words(a.device, static_cast<std::int64_t>(a.number) + static_cast<std::int64_t>(off / 2),
                                Bytes(encoded.begin() + static_cast<std::ptrdiff_t>(off),
                                      encoded.begin() + static_cast<std::ptrdiff_t>(end)));
        }
      }
      stats.record_ok(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    } catch (const CommError& e) {
      comm = e.what();
      cause = std::current_exception();
    } catch (const PlcError& e) {
      stats.record_error("escrita " + a.text + ": " + e.what(), false);
      std::throw_with_nested(DriverError(t->path + ": " + a.text + ": " + e.what()));
    }
    if (comm) {
      co_await _drop(*comm, names_timeout(*comm));
      try {
        std::rethrow_exception(cause);
      } catch (...) {
        std::throw_with_nested(DriverError(t->path + ": " + *comm));
      }
    }
  }
  melsec_log().info("{}: escrita {} ({}) = {}", name, t->path, a.text, value_repr(to_json(value)));
}

Json MelsecDriver::diagnostics() const {
  std::vector<std::pair<const McTag::Key*, const std::string*>> shown;
  for (const auto& [k, v] : _isolated)
    if (!v.empty()) shown.emplace_back(&k, &v);  // the map keeps them in key order
  Json d = Json::object();
  d["name"] = name;
  d["driver"] = cfg.driver;
  d["status"] = std::string(to_string(status()));
  d["connected"] = connected();
  d["host"] = cfg.host + ":" + std::to_string(cfg.port);
  d["plc_type"] = cfg.plc_type;
  d["frame"] = std::string(cfg.frame());
  d["protocol"] = text::upper(cfg.protocol);
  d["isolated_addresses"] = shown.size();
  Json list = Json::array();
  for (std::size_t i = 0; i < shown.size() && i < 50; ++i) {
    const auto& [dev, number, type, len] = *shown[i].first;
    list.push_back(dev + fmt_number(dev, number, cfg.plc_type) + ": " + *shown[i].second);
  }
  d["isolated"] = std::move(list);
  const Json counters = stats.to_dict();
  for (auto it = counters.begin(); it != counters.end(); ++it) d[it.key()] = *it;
  return d;
}

}  // namespace ox::drivers::melsec
