#include "drivers/s7/driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <chrono>
#include <set>
#include <variant>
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
      TagValue v = TagValue::bad(e.what());
      v.timestamp = ts;
      out.insert_or_assign(t->path, std::move(v));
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

std::string S7Driver::item_msg(int code) const { return item_msg(ItemError(code, return_code_text(code))); }

std::string S7Driver::item_msg(const ItemError& err) const {
  std::string msg = err.what();
  if (is_put_get_model(cfg.model) && (err.code == 3 || err.code == 5))
    return msg + " – " + std::string(OPTIMIZED_HINT);
  if (err.code == 10) return msg + " – confira o número do DB";
  return msg;
}

std::string S7Driver::write_msg(const ProtocolError& e) const {
  const std::string text = e.what();
  if (e.error_code != 0 || text.find("error code") != std::string::npos) {
    int code = e.error_code;
    if (code == 0) {
      // The code is the hexadecimal number after the last "0x".
      if (const auto at = text.rfind("0x"); at != std::string::npos) {
        const std::string digits = text.substr(at + 2, 4);
        std::size_t n = 0;
        while (n < digits.size() && std::isxdigit(static_cast<unsigned char>(digits[n]))) ++n;
        if (n > 0) code = std::stoi(digits.substr(0, n), nullptr, 16);
      }
    }
    if (code == 0x8104 || code == 0x8500) return header_msg(text, code);
    return fmt::format("a CPU recusou a escrita (0x{:04X})", code);
  }
  for (const auto& r : RETURN_CODES)
    if (text.find(fmt::format("(0x{:02x})", r.code)) != std::string::npos ||
        e.return_code == r.code)
      return item_msg(ItemError(r.code, std::string(r.text)));
  return "a CPU recusou a escrita: " + text;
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
  // A connection that is up stays up: a second start does not show it as
  // connecting again.
  if (!connected()) status_ = DriverStatus::CONNECTING;
  std::optional<std::string> failure;
  {
    auto guard = co_await lock_.lock();
    try {
      co_await ensure_connected();
      if (client_ && client_->connected()) status_ = DriverStatus::CONNECTED;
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

void S7Driver::reset_isolation() { isolated_.clear(); }

int S7Driver::pdu_or_default() const { return pdu_length && *pdu_length > 0 ? *pdu_length : 240; }

// --- request exchange ---------------------------------------------------------------

asio::awaitable<proto::Answer> S7Driver::exchange(proto::Bytes job) {
  if (!client_) throw CommError(fmt::format("conexão com {} caiu: nenhuma conexão aberta", target()));
  try {
    co_return co_await with_timeout(client_->exchange(std::move(job)), seconds(cfg.timeout));
  } catch (const TimeoutError&) {
    throw CommError(fmt::format("o CLP não respondeu em {:g} s ({})", cfg.timeout, target()));
  } catch (const ProtocolError&) {
    throw;
  } catch (const S7Error& e) {
    throw CommError(fmt::format("conexão com {} caiu: {}", target(), e.what()));
  }
}

// --- reads --------------------------------------------------------------------------

PackedReads pack_requests(const std::vector<ReadBlock>& blocks, int pdu) {
  const int max_items = std::max(1, std::min(MAX_ITEMS, (pdu - REQ_HEADER) / ITEM_SPEC));
  PackedReads out;
  std::vector<ReadBlock> current;
  int answer = RESP_HEADER;
  for (const auto& b : blocks) {
    if (RESP_HEADER + b.resp_size() > pdu) {
      out.big.push_back(b);
      continue;
    }
    if (!current.empty() &&
        (static_cast<int>(current.size()) >= max_items || answer + b.resp_size() > pdu)) {
      out.batches.push_back(std::move(current));
      current.clear();
      answer = RESP_HEADER;
    }
    current.push_back(b);
    answer += b.resp_size();
  }
  if (!current.empty()) out.batches.push_back(std::move(current));
  return out;
}

std::string key_text(const S7Key& k) {
  const std::string prefix = k.area == "DB" ? fmt::format("DB{}.", k.db) : k.area;
  return fmt::format("{}byte {} ({} byte(s))", prefix, k.start, k.nbytes);
}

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
  std::vector<DriverTagPtr> foreign;
  for (const auto& t : tags) {
    if (auto s = std::dynamic_pointer_cast<const S7Tag>(t))
      s7tags.push_back(std::move(s));
    else
      foreign.push_back(t);
  }
  auto guard = co_await lock_.lock();
  try {
    co_await ensure_connected();
  } catch (const CommError& e) {
    connect_failed(e.what());
    all_bad(tags, out, e.what());
    co_return out;
  }
  try {
    out = co_await read_all(s7tags);
  } catch (const CommError& e) {
    // What the cycle read before the link failed is not answered: the
    // whole device is out.
    drop(e.what());
    out.clear();
    all_bad(tags, out, e.what());
    co_return out;
  }
  all_bad(foreign, out, "variável não é de um dispositivo S7");
  co_return out;
}

asio::awaitable<TagValues> S7Driver::read_all(const std::vector<S7TagPtr>& tags) {
  TagValues out;
  const int pdu = pdu_or_default();
  std::set<S7Key> iso;
  for (const auto& [k, msg] : isolated_) iso.insert(k);
  std::vector<ReadBlock> pending =
      plan_reads(tags, pdu - RESP_HEADER - ITEM_HEADER, static_cast<int>(cfg.max_gap), &iso);
  // A refused block of several variables is read again at once, one item
  // per variable, so that one wrong address does not take its neighbours
  // down; the second round holds single variables and never retries.
  for (int round = 0; round < 2 && !pending.empty(); ++round) {
    std::vector<S7TagPtr> retry;
    PackedReads packed = pack_requests(pending, pdu);
    std::vector<std::pair<const ReadBlock*, ItemOutcome>> results;
    for (const auto& batch : packed.batches) {
      auto r = co_await read_batch(batch);
      for (std::size_t i = 0; i < batch.size(); ++i) results.emplace_back(&batch[i], std::move(r[i]));
    }
    for (const auto& b : packed.big) results.emplace_back(&b, co_await read_big(b));
    const double ts = wall_time();
    for (auto& [b, outcome] : results) {
      if (const auto* err = std::get_if<ItemError>(&outcome)) {
        if (b->tags.size() > 1 && err->code >= 0) {
          for (const auto& t : b->tags) {
            isolated_.try_emplace(t->key(), std::string());
            retry.push_back(t);
          }
          continue;
        }
        const std::string msg = item_msg(*err);
        bool news = false;
        if (err->code >= 0)
          for (const auto& t : b->tags) {
            auto [it, added] = isolated_.try_emplace(t->key(), msg);
            if (added || it->second != msg) news = true;
            it->second = msg;
          }
        for (const auto& t : b->tags) {
          TagValue v;
          v.quality = Quality::BAD;
          v.timestamp = ts;
          v.error = t->address.text() + ": " + msg;
          out.insert_or_assign(t->path, std::move(v));
        }
        // A refusal that only repeats what every variable already shows is
        // not another error.
        if (news && !b->tags.empty())
          stats.record_error(b->tags.front()->address.text() + ": " + msg, false);
      } else {
        decode_block(*b, std::get<std::vector<std::uint8_t>>(outcome), out, ts);
      }
    }
    pending.clear();
    for (const auto& t : retry)
      pending.push_back(ReadBlock{t->address.area, t->address.db, t->address.start,
                                  t->address.nbytes(), {t}});
  }
  for (const auto& t : tags) {
    auto it = isolated_.find(t->key());
    if (it == isolated_.end()) continue;
    if (auto v = out.find(t->path); v != out.end() && v->second.quality == Quality::GOOD)
      it->second.clear();
  }
  co_return out;
}

asio::awaitable<std::vector<ItemOutcome>> S7Driver::read_batch(const std::vector<ReadBlock>& batch) {
  std::vector<proto::ReadItem> items;
  items.reserve(batch.size());
  for (const auto& b : batch) items.push_back({b.area, b.db, b.start, b.size});
  const auto t0 = std::chrono::steady_clock::now();
  proto::Answer a;
  std::optional<std::string> refused;
  try {
    a = co_await exchange(proto::read_var(items));
  } catch (const ProtocolError& e) {
    if (e.error_code == 0) throw CommError(std::string("resposta inválida do CLP: ") + e.what());
    // The whole job refused in the header: the link stays, every block of
    // it is refused with the same reason.
    refused = header_msg(e.what(), e.error_code);
  }
  if (refused) {
    stats.record_error(*refused, false);
    co_return std::vector<ItemOutcome>(batch.size(), ItemOutcome(ItemError(-1, *refused)));
  }
  stats.record_ok(elapsed_ms(t0));
  if (a.data.empty()) throw CommError("resposta do CLP sem dados");
  std::vector<ItemOutcome> r = parse_items(a.data, batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto* data = std::get_if<std::vector<std::uint8_t>>(&r[i]);
    if (data && static_cast<int>(data->size()) < batch[i].size)
      r[i] = ItemError(-2, fmt::format("o CLP devolveu {} de {} byte(s)", data->size(),
                                       batch[i].size));
  }
  co_return r;
}

asio::awaitable<ItemOutcome> S7Driver::read_big(const ReadBlock& b) {
  if (!client_) throw CommError(fmt::format("conexão com {} caiu: nenhuma conexão aberta", target()));
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> data;
  std::optional<ItemError> refused;
  try {
    // Split into PDU-sized jobs by the client; four times the device
    // time-out for the whole of them.
    data = co_await with_timeout(client_->read_area(b.area, b.db, b.start, b.size),
                                 seconds(4 * cfg.timeout));
  } catch (const TimeoutError&) {
    throw CommError(fmt::format("o CLP não respondeu em {:g} s ({})", cfg.timeout, target()));
  } catch (const ProtocolError& e) {
    const std::string text = e.what();
    if (e.error_code != 0) {
      refused.emplace(-1, header_msg(text, e.error_code));
    } else {
      for (const auto& r : RETURN_CODES)
        if (!refused && (e.return_code == r.code ||
                         text.find(fmt::format("(0x{:02x})", r.code)) != std::string::npos))
          refused.emplace(r.code, std::string(r.text));
      if (!refused) refused.emplace(-1, text);
    }
  } catch (const S7Error& e) {
    throw CommError(fmt::format("conexão com {} caiu: {}", target(), e.what()));
  }
  if (refused) co_return ItemOutcome(*refused);
  stats.record_ok(elapsed_ms(t0));
  co_return ItemOutcome(std::move(data));
}

// --- writes ---------------------------------------------------------------------------

asio::awaitable<void> S7Driver::write_raw(Area area, int db, int start, proto::Transport t,
                                          std::vector<std::uint8_t> data) {
  const proto::Answer a = co_await exchange(proto::write_var(area, db, start, t, data));
  std::uint8_t rc = 0;
  try {
    rc = proto::parse_write(a);
  } catch (const proto::FrameError& e) {
    throw ProtocolError(std::string("invalid Write Var answer: ") + e.what());
  }
  if (rc != 0xFF)
    throw ProtocolError(fmt::format("CPU : item refused by the CPU (0x{:02x})", rc), 0, rc);
}

asio::awaitable<void> S7Driver::write_bytes(const S7Address& a, int start,
                                            std::span<const std::uint8_t> data) {
  const std::size_t chunk = static_cast<std::size_t>(std::max(1, pdu_or_default() - 35));
  for (std::size_t off = 0; off < data.size(); off += chunk) {
    const auto part = data.subspan(off, std::min(chunk, data.size() - off));
    co_await write_raw(a.area, a.db, start + static_cast<int>(off), proto::Transport::BYTE,
                       std::vector<std::uint8_t>(part.begin(), part.end()));
  }
}

asio::awaitable<void> S7Driver::write(DriverTagPtr tag, Value value) {
  auto t = std::dynamic_pointer_cast<const S7Tag>(tag);
  if (!t) throw DriverError("variável não é de um dispositivo S7");
  if (!cfg.enabled) throw DriverError("Dispositivo desabilitado");
  // A stopped driver keeps its controller alone: no connection on demand.
  if (!running_) throw DriverError(name + ": driver parado, escrita não enviada");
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
  try {
    if (t->s7_type == "Bool") {
      co_await write_raw(a.area, a.db, a.start * 8 + a.bit.value_or(0), proto::Transport::BIT,
                         data);
    } else if (t->s7_type == "String") {
      // The controller's maximum length is its own and is never written.
      ItemOutcome head = co_await read_big(ReadBlock{a.area, a.db, a.start, 2, {}});
      if (const auto* err = std::get_if<ItemError>(&head))
        throw DriverError(a.text() + ": " + item_msg(*err));
      const auto& h = std::get<std::vector<std::uint8_t>>(head);
      const int max = h.empty() ? 0 : h[0];
      if (max != 0 && data[0] > max)
        throw DriverError(fmt::format("texto com {} caracteres: a String no CLP ({}) aceita até {}",
                                      data[0], a.text(), max));
      const std::size_t chunk = static_cast<std::size_t>(std::max(1, pdu_or_default() - 35));
      if (data.size() <= chunk) {
        co_await write_bytes(a, a.start + 1, data);
      } else {
        // Too long for one job: the characters go first and the current
        // length last, so a write cut part way never leaves a new length
        // over characters that were not written.
        co_await write_bytes(a, a.start + 2, std::span<const std::uint8_t>(data).subspan(1));
        co_await write_bytes(a, a.start + 1, std::span<const std::uint8_t>(data).first(1));
      }
    } else {
      co_await write_bytes(a, a.start, data);
    }
  } catch (const CommError& e) {
    drop(e.what());
    throw DriverError(t->path + ": " + e.what());
  } catch (const ProtocolError& e) {
    const std::string msg = write_msg(e);
    stats.record_error("escrita " + a.text() + ": " + msg, false);
    throw DriverError(t->path + ": " + a.text() + ": " + msg);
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
  // The map is ordered by key (area text, DB, start, size): the listing
  // order.
  std::int64_t refused = 0;
  Json listed = Json::array();
  for (const auto& [k, msg] : isolated_) {
    if (msg.empty()) continue;
    ++refused;
    if (listed.size() < 50) listed.push_back(key_text(k) + ": " + msg);
  }
  d["isolated_addresses"] = refused;
  d["isolated"] = std::move(listed);
  const Json counters = stats.to_dict();
  for (auto it = counters.begin(); it != counters.end(); ++it) d[it.key()] = *it;
  return d;
}

}  // namespace ox::drivers::s7
