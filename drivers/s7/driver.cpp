#include "drivers/s7/driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "drivers/s7/client.hpp"
#include "drivers/s7/codec.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox::drivers::s7 {

namespace {

log::Logger& s7_log() {
  static log::Logger& l = log::get("orvantix.drivers.s7");
  return l;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

double elapsed_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

bool contains_any(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s.find(w) != std::string_view::npos) return true;
  return false;
}

std::string tsap_text(int v) { return fmt::format("{:02X}.{:02X}", (v >> 8) & 0xFF, v & 0xFF); }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_timeout(const std::string& msg) { return msg.find("não respondeu") != std::string::npos; }

void all_bad(const std::vector<DriverTagPtr>& tags, TagValues& out, const std::string& msg) {
  for (const auto& t : tags) out.insert_or_assign(t->path, TagValue::bad(msg));
}

void block_bad(const ReadBlock& b, TagValues& out, const std::string& msg, bool prefix) {
  for (const auto& t : b.tags)
    out.insert_or_assign(t->path, TagValue::bad(prefix ? t->address.text() + ": " + msg : msg));
}

// The variables of a block from the block's bytes.
void decode_block(const ReadBlock& b, const std::vector<std::uint8_t>& data, TagValues& out,
                  double ts) {
  for (const auto& t : b.tags) {
    const auto from = static_cast<std::size_t>(t->address.start - b.start);
    const std::span<const std::uint8_t> bytes =
        from < data.size() ? std::span<const std::uint8_t>(data).subspan(from)
                           : std::span<const std::uint8_t>();
    try {
      TagValue v;
      v.value = decode(bytes, t->address, t->s7_type);
      v.quality = Quality::GOOD;
      v.timestamp = ts;
      out.insert_or_assign(t->path, std::move(v));
    } catch (const DecodeError& e) {
      out.insert_or_assign(t->path, TagValue::bad(e.what()));
    }
  }
}

}  // namespace

bool available() { return true; }

S7Driver::S7Driver(S7DeviceConfig c)
    : cfg([&c] {
        c.validate();
        return std::move(c);
      }()) {
  name = cfg.name;
}

S7Driver::~S7Driver() = default;

void S7Driver::set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

double S7Driver::now() const { return clock_ ? clock_() : steady_seconds(); }

DriverStatus S7Driver::status() const { return cfg.enabled ? status_ : DriverStatus::DISABLED; }

bool S7Driver::connected() const {
  return client_ != nullptr && status_ == DriverStatus::CONNECTED;
}

std::string S7Driver::target() const { return fmt::format("{}:{}", cfg.host, cfg.port); }

std::string S7Driver::connect_msg(const std::string& text) const {
  std::string low = lowered(text);
  if (contains_any(low, {"winerror 64]", "winerror 10053]", "winerror 10054]"})) low += " reset";
  if (contains_any(low, {"refused", "errno 111", "10061"}))
    return fmt::format("o CLP recusou a conexão em {}: confira o IP e se a porta {} está liberada",
                       target(), cfg.port);
  if (contains_any(low, {"cotp", "iso", "reset", "closed", "disconnect"})) {
    if (cfg.uses_tsap()) {
      const auto [plc, own] = cfg.tsaps();
      const std::string_view hint =
          cfg.model == "LOGO!"
              ? "na conexão de servidor do LOGO!Soft (TSAP local = do CLP, remoto = do Orvantix) e "
                "se o acesso S7 "
                "está liberado"
              : "na configuração do CP-243 (assistente Ethernet do STEP 7-Micro/WIN)";
      return fmt::format(
          "o CLP {} recusou a conexão (TSAP do CLP {}, do Orvantix {}): confira os TSAPs {}",
          target(), tsap_text(plc), tsap_text(own), hint);
    }
    return fmt::format(
        "o CLP {} recusou a conexão ISO (rack {}, slot {}): confira rack e slot (S7-300: rack 0 "
        "slot 2; S7-400: "
        "confira o slot da CPU; S7-1200/1500: rack 0 slot 1)",
        target(), cfg.rack, cfg.slot);
  }
  if (contains_any(low, {"pdu", "setup"}))
    return fmt::format("o CLP {} não aceitou a negociação da PDU: {}", target(), text);
  if (contains_any(low, {"timed out", "timeout"}))
    return fmt::format(
        "o CLP não respondeu em {} ({:g} s): CLP desligado, IP errado ou fora da rede", target(),
        cfg.timeout);
  if (contains_any(low, {"unreachable", "no route"}))
    return fmt::format("sem rota até {}: confira o IP e a rede", target());
  return fmt::format("falha ao conectar em {}: {}", target(), text);
}

std::string S7Driver::header_msg(const std::string& text, int code) const {
  if (code == 0x8104 || text.find("0x8104") != std::string::npos) {
    if (is_put_get_model(cfg.model))
      return "a CPU recusou o pedido (0x8104): " + std::string(PUT_GET_HINT);
    return "a CPU recusou o pedido (0x8104: serviço não disponível nesta CPU)";
  }
  if (code == 0x8500) return "a CPU recusou o pedido (0x8500: PDU maior que a negociada)";
  return "a CPU recusou o pedido: " + text;
}

std::string S7Driver::item_msg(int code) const {
  std::string msg = fmt::format("código de retorno 0x{:02X} do CLP", code);
  for (const auto& r : RETURN_CODES)
    if (r.code == code) msg = std::string(r.text);
  if (is_put_get_model(cfg.model) && (code == 3 || code == 5))
    return msg + " – " + std::string(OPTIMIZED_HINT);
  if (code == 10) return msg + " – confira o número do DB";
  return msg;
}

// --- connection ------------------------------------------------------------------

void S7Driver::close_client() {
  // Closing our own socket is immediate: S7 has no disconnect message.
  if (client_) client_->close();
  client_.reset();
}

void S7Driver::drop(const std::string& msg) {
  close_client();
  status_ = DriverStatus::DISCONNECTED;
  last_attempt_ = now();
  stats.record_error(msg, is_timeout(msg));
  s7_log().warning("{}: {}", name, msg);
}

void S7Driver::connect_failed(const std::string& msg) {
  // A repeat of the failure already shown is not another request.
  const bool repeat = status_ == DriverStatus::DISCONNECTED && stats.last_error == msg;
  status_ = DriverStatus::DISCONNECTED;
  if (!repeat) stats.record_error(msg, is_timeout(msg));
}

asio::awaitable<void> S7Driver::ensure_connected() {
  if (client_ && client_->connected()) co_return;
  if (client_) close_client();
  const double t = now();
  if (last_attempt_ != 0.0 && t - last_attempt_ < cfg.reconnect_delay)
    throw CommError(stats.last_error.value_or("Sem comunicação"));
  last_attempt_ = t;
  status_ = DriverStatus::CONNECTING;
  auto fresh = std::make_unique<S7Client>(co_await asio::this_coro::executor);
  int local = 0x0100;
  int remote = cfg.remote_tsap();
  if (cfg.uses_tsap()) std::tie(remote, local) = cfg.tsaps();
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<std::string> failure;
  try {
    co_await with_timeout(fresh->connect(cfg.host, static_cast<int>(cfg.port), local, remote,
                                         static_cast<int>(cfg.pdu_size)),
                          seconds(cfg.timeout + 1));
  } catch (const TimeoutError&) {
    failure =
        fmt::format("o CLP não respondeu em {} ({:g} s): CLP desligado, IP errado ou fora da rede",
                    target(), cfg.timeout);
  } catch (const S7Error& e) {
    failure = connect_msg(e.what());
  }
  if (failure) {
    fresh->close();
    status_ = DriverStatus::DISCONNECTED;
    throw CommError(*failure);
  }
  client_ = std::move(fresh);
  pdu_length = client_->pdu_length() > 0 ? client_->pdu_length() : 240;
  stats.record_ok(elapsed_ms(t0));
  status_ = DriverStatus::CONNECTED;
  if (cfg.uses_tsap()) {
    const auto [plc, own] = cfg.tsaps();
    s7_log().info("S7 conectado: {} ({}, {}, TSAP {:04X}/{:04X}, PDU {})", name, target(),
                  cfg.model, plc, own, *pdu_length);
  } else {
    s7_log().info("S7 conectado: {} ({}, rack {} slot {}, PDU {})", name, target(), cfg.rack,
                  cfg.slot, *pdu_length);
  }
  co_await read_cpu_info();
}

asio::awaitable<void> S7Driver::read_cpu_info() {
  S7Client* c = client_.get();
  // Not every CPU answers these; a refusal or a silence costs only the
  // identification, not the connection.
  try {
    std::string raw = co_await with_timeout(c->cpu_module_name(), seconds(cfg.timeout));
    std::string name_text;
    for (unsigned char ch : raw) text::append_utf8(name_text, ch);
    const auto b = name_text.find_first_not_of(std::string_view("\0 ", 2));
    const auto e = name_text.find_last_not_of(std::string_view("\0 ", 2));
    cpu = b == std::string::npos ? std::nullopt : std::optional(name_text.substr(b, e - b + 1));
  } catch (const S7Error&) {
    cpu.reset();
  } catch (const TimeoutError&) {
    cpu.reset();
  }
  try {
    const CpuState s = co_await with_timeout(c->cpu_state(), seconds(cfg.timeout));
    cpu_state = s == CpuState::RUN ? "RUN" : s == CpuState::STOP ? "STOP" : "S7CpuStatusUnknown";
  } catch (const S7Error&) {
    cpu_state.reset();
  } catch (const TimeoutError&) {
    cpu_state.reset();
  }
  if (client_.get() != c || !c->connected()) {
    close_client();
    throw CommError(fmt::format("o CLP {} fechou a conexão logo depois de conectar", target()));
  }
}

asio::awaitable<void> S7Driver::start() {
  running_ = true;
  if (!cfg.enabled) co_return;
  status_ = DriverStatus::CONNECTING;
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
    stats.record_error(*failure, is_timeout(*failure));
  }
}

asio::awaitable<void> S7Driver::stop() {
  running_ = false;
  {
    auto guard = co_await lock_.lock();
    close_client();
  }
  status_ = DriverStatus::STOPPED;
}

S7TagPtr S7Driver::build_tag(std::string path, std::string_view address,
                             const Json& s7_type) const {
  return std::make_shared<const S7Tag>(S7Tag::build(std::move(path), address, s7_type));
}

// --- reads --------------------------------------------------------------------------

asio::awaitable<TagValues> S7Driver::read(std::vector<DriverTagPtr> tags) {
  TagValues out;
  if (tags.empty()) co_return out;
  if (!cfg.enabled) {
    all_bad(tags, out, "Dispositivo desabilitado");
    co_return out;
  }
  if (!running_) {
    all_bad(tags, out, "Driver parado");
    co_return out;
  }
  std::vector<S7TagPtr> s7tags;
  for (const auto& t : tags) {
    if (auto s = std::dynamic_pointer_cast<const S7Tag>(t))
      s7tags.push_back(std::move(s));
    else
      out.insert_or_assign(t->path, TagValue::bad("variável não é de um dispositivo S7"));
  }
  auto guard = co_await lock_.lock();
  try {
    co_await ensure_connected();
  } catch (const CommError& e) {
    connect_failed(e.what());
    all_bad(tags, out, e.what());
    co_return out;
  }
  const int pdu = client_->pdu_length();
  const auto blocks =
      plan_reads(s7tags, pdu - RESP_HEADER - ITEM_HEADER, static_cast<int>(cfg.max_gap));
  try {
    co_await read_blocks(blocks, out, wall_time());
  } catch (const CommError& e) {
    drop(e.what());
    for (const auto& b : blocks) block_bad(b, out, e.what(), false);
  }
  co_return out;
}

asio::awaitable<void> S7Driver::read_blocks(const std::vector<ReadBlock>& blocks, TagValues& out,
                                            double ts) {
  const int pdu = client_->pdu_length();
  const int max_items = std::max(1, std::min(MAX_ITEMS, (pdu - REQ_HEADER) / ITEM_SPEC));
  // Batches of blocks whose request and answer both fit the PDU; a block
  // too large for any answer is read on its own in PDU-sized pieces.
  std::vector<std::vector<const ReadBlock*>> batches;
  std::vector<const ReadBlock*> big;
  int req = REQ_HEADER, resp = RESP_HEADER;
  for (const auto& b : blocks) {
    if (RESP_HEADER + b.resp_size() > pdu) {
      big.push_back(&b);
      continue;
    }
    if (batches.empty() || static_cast<int>(batches.back().size()) >= max_items ||
        req + ITEM_SPEC > pdu || resp + b.resp_size() > pdu) {
      batches.emplace_back();
      req = REQ_HEADER;
      resp = RESP_HEADER;
    }
    batches.back().push_back(&b);
    req += ITEM_SPEC;
    resp += b.resp_size();
  }

  auto comm = [this](const std::exception& e) {
    return CommError(fmt::format("conexão com {} caiu: {}", target(), e.what()));
  };
  for (const auto& batch : batches) {
    std::vector<proto::ReadItem> items;
    for (const auto* b : batch) items.push_back({b->area, b->db, b->start, b->size});
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<proto::ItemResult> results;
    try {
      results = co_await with_timeout(client_->read_var(items), seconds(cfg.timeout));
    } catch (const TimeoutError&) {
      throw CommError(fmt::format("o CLP não respondeu em {:g} s ({})", cfg.timeout, target()));
    } catch (const ProtocolError& e) {
      if (e.error_code == 0) throw CommError(std::string("resposta inválida do CLP: ") + e.what());
      // The whole job refused: the link stays, every variable of it is Bad.
      const std::string msg = header_msg(e.what(), e.error_code);
      stats.record_error(msg);
      for (const auto* b : batch) block_bad(*b, out, msg, true);
      continue;
    } catch (const S7Error& e) {
      throw comm(e);
    }
    stats.record_ok(elapsed_ms(t0));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const ReadBlock& b = *batch[i];
      const auto& r = results[i];
      if (r.return_code != 0xFF) {
        block_bad(b, out, item_msg(r.return_code), true);
      } else if (static_cast<int>(r.data.size()) < b.size) {
        block_bad(b, out, fmt::format("o CLP devolveu {} de {} byte(s)", r.data.size(), b.size),
                  true);
      } else {
        decode_block(b, r.data, out, ts);
      }
    }
  }
  for (const auto* b : big) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> data;
    try {
      data = co_await with_timeout(client_->read_area(b->area, b->db, b->start, b->size),
                                   seconds(4 * cfg.timeout));
    } catch (const TimeoutError&) {
      throw CommError(fmt::format("o CLP não respondeu em {:g} s ({})", cfg.timeout, target()));
    } catch (const ProtocolError& e) {
      if (e.return_code >= 0) {
        block_bad(*b, out, item_msg(e.return_code), true);
      } else if (e.error_code != 0) {
        stats.record_error(header_msg(e.what(), e.error_code));
        block_bad(*b, out, header_msg(e.what(), e.error_code), true);
      } else {
        throw CommError(std::string("resposta inválida do CLP: ") + e.what());
      }
      continue;
    } catch (const S7Error& e) {
      throw comm(e);
    }
    stats.record_ok(elapsed_ms(t0));
    decode_block(*b, data, out, ts);
  }
}

// --- writes ---------------------------------------------------------------------------

asio::awaitable<void> S7Driver::write(DriverTagPtr tag, Value value) {
  auto t = std::dynamic_pointer_cast<const S7Tag>(tag);
  if (!t) throw DriverError("variável não é de um dispositivo S7");
  if (!cfg.enabled) throw DriverError("Dispositivo desabilitado");
  const S7Address& a = t->address;
  if (a.area == Area::I)
    s7_log().info("{}: escrita na área de entradas {} (o CLP sobrescreve no próximo ciclo)", name,
                  a.text());
  const std::vector<std::uint8_t> data = encode(value, a, t->s7_type);

  auto guard = co_await lock_.lock();
  try {
    co_await ensure_connected();
  } catch (const CommError& e) {
    connect_failed(e.what());
    throw DriverError(t->path + ": " + e.what());
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto job = [this](asio::awaitable<void> op, double limit) -> asio::awaitable<void> {
    try {
      co_await with_timeout(std::move(op), seconds(limit));
    } catch (const TimeoutError&) {
      throw CommError(fmt::format("o CLP não respondeu em {:g} s ({})", cfg.timeout, target()));
    } catch (const ProtocolError&) {
      throw;
    } catch (const S7Error& e) {
      throw CommError(fmt::format("conexão com {} caiu: {}", target(), e.what()));
    }
  };
  try {
    if (t->s7_type == "Bool") {
      co_await job(client_->write_var(a.area, a.db, a.start * 8 + a.bit.value_or(0),
                                      proto::Transport::BIT, data),
                   cfg.timeout);
    } else {
      int at = a.start;
      if (t->s7_type == "String") {
        // The controller's maximum length is its own; only the current
        // length and the characters are written.
        std::vector<std::uint8_t> head;
        try {
          head = co_await with_timeout(client_->read_area(a.area, a.db, a.start, 2),
                                       seconds(cfg.timeout));
        } catch (const TimeoutError&) {
          throw CommError(fmt::format("o CLP não respondeu em {:g} s ({})", cfg.timeout, target()));
        } catch (const ProtocolError&) {
          throw;
        } catch (const S7Error& e) {
          throw CommError(fmt::format("conexão com {} caiu: {}", target(), e.what()));
        }
        const int max = head.empty() ? 0 : head[0];
        if (max != 0 && data[0] > max)
          throw DriverError(
              fmt::format("texto com {} caracteres: a String no CLP ({}) aceita até {}", data[0],
                          a.text(), max));
        at = a.start + 1;
      }
      // Pieces that fit one Write Var job, sent last first: when a piece
      // fails, a String keeps its old current length over old characters
      // instead of a new length over stale ones.
      const std::size_t piece = static_cast<std::size_t>(std::max(1, client_->pdu_length() - 35));
      std::vector<std::size_t> starts;
      for (std::size_t off = 0; off < data.size(); off += piece) starts.push_back(off);
      for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
        const std::size_t n = std::min(piece, data.size() - *it);
        std::vector<std::uint8_t> part(data.begin() + static_cast<std::ptrdiff_t>(*it),
                                       data.begin() + static_cast<std::ptrdiff_t>(*it + n));
        co_await job(client_->write_var(a.area, a.db, at + static_cast<int>(*it),
                                        proto::Transport::BYTE, std::move(part)),
                     cfg.timeout);
      }
    }
  } catch (const ProtocolError& e) {
    std::string msg;
    if (e.return_code >= 0)
      msg = item_msg(e.return_code);
    else if (e.error_code == 0x8104 || e.error_code == 0x8500)
      msg = header_msg(e.what(), e.error_code);
    else if (e.error_code != 0)
      msg = fmt::format("a CPU recusou a escrita (0x{:04X})", e.error_code);
    else {
      const std::string m = std::string("resposta inválida do CLP: ") + e.what();
      drop(m);
      throw DriverError(t->path + ": " + m);
    }
    stats.record_error("escrita " + a.text() + ": " + msg);
    throw DriverError(t->path + ": " + a.text() + ": " + msg);
  } catch (const CommError& e) {
    drop(e.what());
    throw DriverError(t->path + ": " + e.what());
  }
  stats.record_ok(elapsed_ms(t0));
  guard.release();
  s7_log().info("{}: escrita {} ({}) = {}", name, t->path, a.text(), literal(value));
}

// --- diagnostics --------------------------------------------------------------------

Json S7Driver::diagnostics() const {
  Json d = Json::object();
  d["name"] = name;
  d["driver"] = cfg.driver;
  d["status"] = std::string(to_string(status()));
  d["connected"] = connected();
  d["host"] = target();
  d["model"] = cfg.model;
  d["rack"] = cfg.rack;
  d["slot"] = cfg.slot;
  d["pdu_length"] = connected() && pdu_length ? Json(*pdu_length) : Json(nullptr);
  d["cpu"] = cpu ? Json(*cpu) : Json(nullptr);
  d["cpu_state"] = connected() && cpu_state ? Json(*cpu_state) : Json(nullptr);
  const Json counters = stats.to_dict();
  for (auto it = counters.begin(); it != counters.end(); ++it) d[it.key()] = *it;
  return d;
}

}  // namespace ox::drivers::s7
