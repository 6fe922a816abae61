#include "drivers/modbus/driver.hpp"

#include <fmt/format.h>

#include <boost/system/system_error.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "drivers/modbus/client.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/async/when_all.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox::drivers::modbus {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get("orvantix.drivers.modbus");
  return l;
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

IsolationKey key_of(const ReadBlock& block, const ModbusTag& tag) {
  return {block.unit_id, block.area, tag.address.offset};
}

void mark_bad(const ReadBlock& block, TagValues& out, const std::string& text) {
  for (const auto& t : block.tags) out.insert_or_assign(t->path, TagValue::bad(text));
}

}  // namespace

// --- errors and tables -------------------------------------------------------

std::string exception_message(int code) {
  std::string_view text = "desconhecida";
  for (const auto& e : EXCEPTION_CODES) {
    if (e.code == code) text = e.text;
  }
  return fmt::format("Exceção Modbus {}: {}", code, text);
}

ModbusResponseError::ModbusResponseError(int code_)
    : std::runtime_error(exception_message(code_)), code(code_) {}

bool refuses_address(int code) { return code == 1 || code == 2 || code == 3; }

Function read_function(Area a) {
  switch (a) {
    case Area::COIL:
      return Function::READ_COILS;
    case Area::DISCRETE_INPUT:
      return Function::READ_DISCRETE_INPUTS;
    case Area::INPUT_REGISTER:
      return Function::READ_INPUT_REGISTERS;
    case Area::HOLDING_REGISTER:
      return Function::READ_HOLDING_REGISTERS;
  }
  return Function::READ_HOLDING_REGISTERS;
}

// --- transport ---------------------------------------------------------------

ModbusTransport::ModbusTransport(ModbusDeviceConfig c) : cfg(std::move(c)) {}

ModbusTransport::~ModbusTransport() = default;

bool ModbusTransport::connected() const { return client_ && client_->is_open(); }

double ModbusTransport::now() const { return clock_ ? clock_() : monotonic_seconds(); }

void ModbusTransport::set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

std::string ModbusTransport::target() const {
  if (cfg.driver == "modbus_rtu") return cfg.serial_port;
  return fmt::format("{}:{}", cfg.host, cfg.port);
}

asio::awaitable<void> ModbusTransport::ensure_connected() {
  if (connected()) co_return;
  if (!client_) {
    client_ = std::make_unique<ModbusClient>(co_await asio::this_coro::executor,
                                             ClientSettings::from(cfg));
  }
  const double t = now();
  if (last_attempt_ != 0.0 && t - last_attempt_ < cfg.reconnect_delay) {
    throw CommError(last_connect_error && !last_connect_error->empty()
                        ? *last_connect_error
                        : std::string("Sem comunicação"));
  }
  last_attempt_ = t;
  bool ok = false;
  try {
    ok = co_await client_->connect();
    if (!ok) last_connect_error = "Falha ao conectar: " + target();
  } catch (const ClientFailure& e) {
    last_connect_error = std::string("Falha ao conectar: ") + e.what();
  }
  if (!ok) throw CommError(*last_connect_error);
  last_connect_error.reset();
  logger().info("Modbus conectado: {}", target());
}

asio::awaitable<Response> ModbusTransport::call(const Request& request, int unit) {
  if (!client_) throw CommError("Sem comunicação");
  Response resp;
  std::optional<std::string> failure;
  std::exception_ptr cause;
  try {
    resp = co_await client_->request(request, unit);
  } catch (const ClientFailure& e) {
    failure = fmt::format("Sem resposta ({}): {}", to_string(e.kind), e.what());
    cause = std::current_exception();
  }
  if (failure) {
    client_->close();
    throw CommError(*failure, cause);
  }
  if (resp.is_error) throw ModbusResponseError(resp.exception_code);
  if (cfg.request_delay_ms > 0) co_await sleep_for(std::chrono::milliseconds(cfg.request_delay_ms));
  co_return resp;
}

void ModbusTransport::close() {
  if (client_) client_->close();
}

// --- driver: construction, lifecycle, diagnostics -----------------------------

// The cached read plan and the key it belongs to: the identities of the
// records read, in order, the number of isolated keys and the isolation
// version. The blocks hold the records, so no identity can be reused by
// another record while the plan lives.
struct ModbusDriver::Plan {
  std::vector<const ModbusTag*> ids;
  std::size_t isolated = 0;
  int iso_ver = 0;
  std::vector<ReadBlock> blocks;
};

ModbusDriver::ModbusDriver(ModbusDeviceConfig c, std::shared_ptr<ModbusTransport> transport)
    : cfg((c.validate(), std::move(c))) {
  name = cfg.name;
  const bool given = transport != nullptr;
  transport_ = given ? std::move(transport) : std::make_shared<ModbusTransport>(cfg);
  const std::int64_t n = (cfg.driver != "modbus_rtu" && !given) ? cfg.connections : 1;
  for (std::int64_t i = 1; i < n; ++i) extra_.push_back(std::make_unique<ModbusTransport>(cfg));
}

ModbusDriver::~ModbusDriver() = default;

DriverStatus ModbusDriver::status() const { return cfg.enabled ? status_ : DriverStatus::DISABLED; }

asio::awaitable<void> ModbusDriver::start() {
  running_ = true;
  if (!cfg.enabled) co_return;
  status_ = DriverStatus::CONNECTING;
  std::optional<std::string> failure;
  {
    auto guard = co_await transport_->lock.lock();
    try {
      co_await transport_->ensure_connected();
    } catch (const CommError& e) {
      failure = e.what();
    }
  }
  if (failure) {
    status_ = DriverStatus::DISCONNECTED;
    stats.record_error(*failure);
  } else {
    status_ = DriverStatus::CONNECTED;
  }
}

asio::awaitable<void> ModbusDriver::stop() {
  running_ = false;
  status_ = DriverStatus::STOPPED;
  transport_->close();
  for (auto& t : extra_) t->close();
  co_return;
}

ModbusTagPtr ModbusDriver::build_tag(std::string path, std::string_view address,
                                     std::string_view data_type, std::string_view byte_order,
                                     std::optional<std::int64_t> unit_id) const {
  return std::make_shared<const ModbusTag>(
      ModbusTag::build(std::move(path), address, data_type, byte_order, unit_id, cfg.zero_based));
}

void ModbusDriver::reset_isolation() {
  isolated_.clear();
  ++iso_ver_;
}

Json ModbusDriver::diagnostics() const {
  Json d = Json::object();
  d["name"] = name;
  d["driver"] = cfg.driver;
  d["status"] = std::string(to_string(status()));
  d["connected"] = transport_->connected();
  d["connections"] = extra_.size() + 1;
  std::size_t open = transport_->connected() ? 1 : 0;
  for (const auto& t : extra_) open += t->connected() ? 1 : 0;
  d["connections_open"] = open;
  d["isolated_addresses"] = isolated_.size();
  const Json counters = stats.to_dict();
  for (auto it = counters.begin(); it != counters.end(); ++it) d[it.key()] = *it;
  return d;
}

// --- reads ----------------------------------------------------------------------

asio::awaitable<TagValues> ModbusDriver::read(std::vector<DriverTagPtr> tags) {
  TagValues out;
  if (tags.empty()) co_return out;
  const char* refusal = !cfg.enabled ? "Dispositivo desabilitado"
                        : !running_  ? "Driver parado"
                                     : nullptr;
  if (refusal) {
    for (const auto& t : tags) out.insert_or_assign(t->path, TagValue::bad(refusal));
    co_return out;
  }
  std::vector<ModbusTagPtr> records;
  std::vector<const ModbusTag*> ids;
  records.reserve(tags.size());
  ids.reserve(tags.size());
  for (const auto& t : tags) {
    auto m = std::dynamic_pointer_cast<const ModbusTag>(t);
    if (!m) {
      out.insert_or_assign(t->path, TagValue::bad("variável não é de um dispositivo Modbus"));
      continue;
    }
    ids.push_back(m.get());
    records.push_back(std::move(m));
  }
  // Held for the whole read: a concurrent read may replace the cached plan.
  std::shared_ptr<const Plan> plan = plan_;
  if (!plan || plan->ids != ids || plan->isolated != isolated_.size() ||
      plan->iso_ver != iso_ver_) {
    auto fresh = std::make_shared<Plan>();
    fresh->ids = std::move(ids);
    fresh->isolated = isolated_.size();
    fresh->iso_ver = iso_ver_;
    fresh->blocks =
        plan_reads(records, static_cast<int>(cfg.unit_id), static_cast<int>(cfg.max_registers),
                   static_cast<int>(cfg.max_bits), static_cast<int>(cfg.max_gap), isolated_);
    ++plans_made_;
    plan_ = fresh;
    plan = std::move(fresh);
  }
  const auto& blocks = plan->blocks;
  const std::size_t transports = 1 + extra_.size();
  if (transports == 1 || blocks.size() <= 1) {
    std::vector<const ReadBlock*> all;
    all.reserve(blocks.size());
    for (const auto& b : blocks) all.push_back(&b);
    co_await read_blocks(std::move(all), transport_.get(), &out);
    co_return out;
  }
  // Blocks dealt in rotation, one pass per transport that gets a block.
  const std::size_t passes = std::min(transports, blocks.size());
  std::vector<std::vector<const ReadBlock*>> dealt(passes);
  for (std::size_t i = 0; i < blocks.size(); ++i) dealt[i % transports].push_back(&blocks[i]);
  std::vector<asio::awaitable<void>> ops;
  ops.reserve(passes);
  for (std::size_t k = 0; k < passes; ++k) {
    ModbusTransport* tr = k == 0 ? transport_.get() : extra_[k - 1].get();
    ops.push_back(read_blocks(std::move(dealt[k]), tr, &out));
  }
  // Every pass is awaited, failed or not: they all write into `out`.
  co_await when_all(std::move(ops));
  co_return out;
}

asio::awaitable<void> ModbusDriver::read_blocks(std::vector<const ReadBlock*> blocks,
                                                ModbusTransport* tr, TagValues* out) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::optional<std::string> failure;
    try {
      co_await read_block(*blocks[i], *tr, *out);
    } catch (const CommError& e) {
      failure = e.what();
    }
    if (failure) {
      status_ = DriverStatus::DISCONNECTED;
      stats.record_error(*failure, true);
      for (std::size_t j = i; j < blocks.size(); ++j) mark_bad(*blocks[j], *out, *failure);
      co_return;
    }
  }
}

asio::awaitable<void> ModbusDriver::read_block(const ReadBlock& block, ModbusTransport& tr,
                                               TagValues& out) {
  std::optional<ModbusResponseError> refused;
  Response data;
  try {
    data = co_await request(block, tr);
  } catch (const ModbusResponseError& e) {
    refused = e;
  }
  if (!refused) {
    decode_block(block, data, out);
    co_return;
  }
  stats.record_error(fmt::format("{}@{}: {}", to_string(block.area), block.start, refused->what()));
  if (!refuses_address(refused->code)) {
    // Busy, still processing, device or gateway failure: the block failed
    // this time and is read whole again at the next scan.
    mark_bad(block, out, refused->what());
    co_return;
  }
  if (block.tags.size() == 1) {
    isolated_.insert(key_of(block, *block.tags.front()));
    out.insert_or_assign(block.tags.front()->path, TagValue::bad(refused->what()));
    co_return;
  }
  co_await read_individually(block, tr, out);
}

asio::awaitable<void> ModbusDriver::read_individually(const ReadBlock& block, ModbusTransport& tr,
                                                      TagValues& out) {
  bool refused_any = false;
  bool undecided = false;
  for (const auto& tag : block.tags) {
    ReadBlock single;
    single.unit_id = block.unit_id;
    single.area = block.area;
    single.start = tag->address.offset;
    single.count = tag->count();
    single.tags = {tag};
    std::optional<ModbusResponseError> refused;
    Response data;
    try {
      data = co_await request(single, tr);
    } catch (const ModbusResponseError& e) {
      refused = e;
    }
    if (!refused) {
      decode_block(single, data, out);
    } else if (refuses_address(refused->code)) {
      refused_any = true;
      isolated_.insert(key_of(block, *tag));
      out.insert_or_assign(tag->path, TagValue::bad(refused->what()));
    } else {
      // A passing refusal of one variable tells nothing about its address.
      undecided = true;
      out.insert_or_assign(tag->path, TagValue::bad(refused->what()));
    }
  }
  if (!refused_any && !undecided) {
    for (const auto& tag : block.tags) isolated_.insert(key_of(block, *tag));
    logger().warning("{}: bloco {}@{} com buraco; tags passam a ser lidos isolados", name,
                     to_string(block.area), block.start);
  }
}

asio::awaitable<Response> ModbusDriver::request(const ReadBlock& block, ModbusTransport& tr) {
  Response resp;
  double elapsed_ms = 0;
  {
    auto guard = co_await tr.lock.lock();
    co_await tr.ensure_connected();
    const auto t0 = std::chrono::steady_clock::now();
    resp = co_await tr.call(Request::read(read_function(block.area), block.start, block.count),
                            block.unit_id);
    elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  stats.record_ok(elapsed_ms);
  status_ = DriverStatus::CONNECTED;
  co_return resp;
}

void ModbusDriver::decode_block(const ReadBlock& block, const Response& data, TagValues& out) {
  const double ts = wall_time();
  const bool bits = is_bit(block.area);
  const std::size_t n = bits ? data.bits.size() : data.registers.size();
  for (const auto& tag : block.tags) {
    const auto i = static_cast<std::size_t>(tag->address.offset - block.start);
    TagValue tv;
    tv.timestamp = ts;
    if (bits) {
      if (i < n) {
        tv.value = data.bits[i] != 0;
        tv.quality = Quality::GOOD;
      } else {
        tv.error = "Resposta com menos bits que o esperado";
      }
    } else if ((tag->data_type == DataType::UINT16 || tag->data_type == DataType::INT16) &&
               !tag->address.bit && i < n) {
      int w = data.registers[i];
      if (byte_swap(tag->byte_order)) w = ((w & 0xFF) << 8) | (w >> 8);
      if (tag->data_type == DataType::INT16 && w >= 32768) w -= 65536;
      tv.value = static_cast<std::int64_t>(w);
      tv.quality = Quality::GOOD;
    } else {
      const auto count = static_cast<std::size_t>(tag->count());
      if (i >= n || n - i < count) {
        tv.error = "Resposta com menos registradores que o esperado";
      } else {
        try {
          tv.value = decode(std::span<const std::uint16_t>(data.registers).subspan(i, count),
                            tag->data_type, tag->byte_order, tag->address.bit);
          tv.quality = Quality::GOOD;
        } catch (const DriverError& e) {
          tv.error = e.message();
        }
      }
    }
    out.insert_or_assign(tag->path, std::move(tv));
  }
}

// --- writes -----------------------------------------------------------------------

asio::awaitable<void> ModbusDriver::write_regs(int offset, const Registers& regs, int unit) {
  if (regs.size() == 1 && !cfg.write_single_fc16) {
    co_await transport_->call(Request::write_register(offset, regs[0]), unit);
  } else {
    co_await transport_->call(Request::write_registers(offset, regs), unit);
  }
}

asio::awaitable<void> ModbusDriver::write(DriverTagPtr driver_tag, Value value) {
  auto tag = std::dynamic_pointer_cast<const ModbusTag>(driver_tag);
  if (!tag)
    throw DriverError(fmt::format("{}: variável não é de um dispositivo Modbus", driver_tag->path));
  if (!cfg.enabled) throw DriverError("Dispositivo desabilitado");
  const Area area = tag->address.area;
  if (!writable(area))
    throw DriverError(fmt::format("{}: {} é somente leitura", tag->path, to_string(area)));
  const int unit = tag->unit_id ? *tag->unit_id : static_cast<int>(cfg.unit_id);
  const int offset = tag->address.offset;
  std::optional<std::string> comm, refused;
  std::exception_ptr cause;
  {
    auto guard = co_await transport_->lock.lock();
    try {
      co_await transport_->ensure_connected();
      if (area == Area::COIL) {
        const Registers state = encode(value, DataType::BOOL);
        co_await transport_->call(Request::write_coil(offset, state[0] == 1), unit);
      } else if (tag->address.bit) {
        const Response current = co_await transport_->call(
            Request::read(Function::READ_HOLDING_REGISTERS, offset, 1), unit);
        if (current.registers.empty()) {
          throw DriverError(fmt::format("{}: resposta sem o registrador a alterar", tag->path));
        }
        const auto mask = static_cast<std::uint16_t>(1U << *tag->address.bit);
        std::uint16_t reg = current.registers[0];
        reg = encode(value, DataType::BOOL)[0] == 1 ? static_cast<std::uint16_t>(reg | mask)
                                                    : static_cast<std::uint16_t>(reg & ~mask);
        co_await write_regs(offset, Registers{reg}, unit);
      } else {
        const Registers regs = encode(value, tag->data_type, tag->byte_order);
        co_await write_regs(offset, regs, unit);
      }
    } catch (const CommError& e) {
      comm = e.what();
      cause = std::current_exception();
    } catch (const ModbusResponseError& e) {
      refused = e.what();
      cause = std::current_exception();
    }
  }
  if (comm) {
    stats.record_error(*comm, true);
    status_ = DriverStatus::DISCONNECTED;
  } else if (refused) {
    stats.record_error(fmt::format("escrita {}: {}", tag->path, *refused));
  }
  if (cause) {
    try {
      std::rethrow_exception(cause);
    } catch (...) {
      std::throw_with_nested(
          DriverError(fmt::format("{}: {}", tag->path, comm ? *comm : *refused)));
    }
  }
  logger().info("{}: escrita {} = {}", name, tag->path, literal(value));
}

}  // namespace ox::drivers::modbus
