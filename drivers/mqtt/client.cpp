#include "drivers/mqtt/client.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include "orvantix/async/errors.hpp"
#include "orvantix/async/sync.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox::drivers::mqtt {

namespace {

using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto mqtt_tuple = asio::as_tuple(asio::use_awaitable);

// The largest body four Remaining Length bytes can announce.
constexpr std::size_t MAX_SEND_BODY = 268435455;
// How much of an announced body is taken at once: memory follows the bytes
// that really arrive, not the length a peer claims.
constexpr std::size_t RX_CHUNK = 65536;

log::Logger& mqtt_log() {
  static log::Logger& l = log::get("orvantix.mqtt");
  return l;
}

std::string g_text(double v) { return fmt::format("{:g}", v); }

// printf's %.0f: an exact half rounds to even, as the keep-alive text needs.
std::string whole_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

bool mqtt_cancelled(asio::cancellation_state cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

// The end of the stream before a whole packet, on TCP or TLS.
bool stream_ended(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

std::string os_text(const error_code& ec) {
  std::string t = ec.message();
  return t.empty() ? ec.to_string() : t;
}

// The connection: a TCP socket, with TLS over it or not.
class MqttStream {
 public:
  explicit MqttStream(tcp::socket s) : plain_(std::move(s)) {}
  MqttStream(tcp::socket s, ssl::context& ctx) : tls_(std::in_place, std::move(s), ctx) {}

  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  ssl::stream<tcp::socket>* tls() { return tls_ ? &*tls_ : nullptr; }

  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer b) {
    if (tls_) co_return co_await tls_->async_read_some(b, mqtt_tuple);
    co_return co_await plain_->async_read_some(b, mqtt_tuple);
  }
  asio::awaitable<error_code> write(std::string_view bytes) {
    error_code ec;
    if (tls_) {
      std::tie(ec, std::ignore) = co_await asio::async_write(*tls_, asio::buffer(bytes), mqtt_tuple);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(*plain_, asio::buffer(bytes), mqtt_tuple);
    }
    co_return ec;
  }
  // Pending reads and writes end with operation_aborted.
  void close() {
    closed_ = true;
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }
  bool closed() const { return closed_; }

  // Bytes received and not yet taken by a packet.
  std::vector<char> rx = std::vector<char>(RX_CHUNK);
  std::size_t rx_begin = 0;
  std::size_t rx_end = 0;

 private:
  std::optional<tcp::socket> plain_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  bool closed_ = false;
};

// A reply a request waits for: completed once, with the body or a failure.
struct PendingReply {
  std::optional<std::string> body;
  std::optional<std::string> failure;
  AsyncEvent done;
  bool completed() const { return done.is_set(); }
};

struct RxPacket {
  int type = 0;
  int flags = 0;
  std::string body;
};

// Why opening the connection failed, already worded.
struct OpenFailure {
  std::string text;
};

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::shared_ptr<ssl::context> make_ssl_context(bool verify, const std::string& ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  if (!ca_file.empty()) {
    ctx->load_verify_file(ca_file);
  } else {
    ctx->set_default_verify_paths();
  }
  // Brokers' certificates made by small in-house CAs often miss details the
  // strict X.509 checks demand; the chain and the name are still verified.
  X509_VERIFY_PARAM_clear_flags(SSL_CTX_get0_param(ctx->native_handle()), X509_V_FLAG_X509_STRICT);
  if (!verify) ctx->set_verify_mode(ssl::verify_none);
  return ctx;
}

struct MqttClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(Executor ex, std::string host, int port, MqttOptions o)
      : ex(std::move(ex)), host(std::move(host)), port(port), o(std::move(o)) {}

  Executor ex;
  std::string host;
  int port;
  MqttOptions o;
  TaskGroup* group = nullptr;  // the client's; null once the client is gone

  std::shared_ptr<MqttStream> stream;  // reader and writer alike
  std::vector<Task> tasks;             // receive task, then keep-alive task
  Task closing;                        // a teardown a detector started
  std::map<std::pair<int, int>, std::shared_ptr<PendingReply>> pending;
  PacketIds ids;
  AsyncMutex wlock;
  std::set<std::uint16_t> qos2_in;
  Clock::time_point last_rx{};
  std::optional<std::string> closed_reason;
  bool connected = false;
  bool session_present = false;
  std::uint64_t rx_messages = 0;
  std::uint64_t tx_messages = 0;

  std::string where() const { return fmt::format("{}:{}", host, port); }

  // --- framing ---------------------------------------------------------------

  asio::awaitable<void> send(int header, std::string_view body) {
    std::shared_ptr<MqttStream> s = stream;
    if (!s) throw MqttError("sem conexão com o broker");
    if (body.size() > MAX_SEND_BODY)
      throw MqttError(fmt::format("pacote MQTT de {} bytes acima do limite", body.size()));
    auto guard = co_await wlock.lock();
    std::string packet;
    packet.reserve(body.size() + 5);
    packet.push_back(static_cast<char>(header));
    packet += enc_len(body.size());
    packet.append(body);
    const error_code ec = co_await s->write(packet);
    if (!ec) co_return;
    // The stream closed by a teardown aborts the write: that is the loss of
    // the connection, not a cancellation of the caller.
    if (ec == asio::error::operation_aborted && s->closed() &&
        !mqtt_cancelled(co_await asio::this_coro::cancellation_state))
      throw MqttError("sem conexão com o broker");
    throw boost::system::system_error(ec);
  }

  static asio::awaitable<void> fill(MqttStream& s) {
    if (s.rx_begin == s.rx_end) s.rx_begin = s.rx_end = 0;
    auto [ec, n] = co_await s.read_some(asio::buffer(s.rx.data() + s.rx_end, s.rx.size() - s.rx_end));
    if (ec) throw boost::system::system_error(ec);
    s.rx_end += n;
  }

  static asio::awaitable<std::uint8_t> next_byte(MqttStream& s) {
    if (s.rx_begin == s.rx_end) co_await fill(s);
    co_return static_cast<std::uint8_t>(s.rx[s.rx_begin++]);
  }

  asio::awaitable<RxPacket> read_packet() {
    std::shared_ptr<MqttStream> s = stream;
    if (!s) throw MqttError("sem conexão com o broker");
    const std::uint8_t first = co_await next_byte(*s);
    LengthDecoder len;
    while (!len.feed(co_await next_byte(*s))) {
    }
    RxPacket p{.type = first >> 4, .flags = first & 0x0F, .body = {}};
    const std::size_t want = len.value();
    while (p.body.size() < want) {
      if (s->rx_begin == s->rx_end) co_await fill(*s);
      const std::size_t take = std::min(want - p.body.size(), s->rx_end - s->rx_begin);
      p.body.append(s->rx.data() + s->rx_begin, take);
      s->rx_begin += take;
    }
    co_return p;
  }

  // --- connection ------------------------------------------------------------

  asio::awaitable<std::shared_ptr<MqttStream>> open() {
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), mqtt_tuple);
    // A cancelled caller (the time-out included) is not a failure to word.
    if (rec == asio::error::operation_aborted) throw boost::system::system_error(rec);
    if (rec) throw OpenFailure{fmt::format("não foi possível conectar em {}: {}", where(), os_text(rec))};
    tcp::socket sock(ex);
    auto [cec, ep] = co_await asio::async_connect(sock, endpoints, mqtt_tuple);
    if (cec == asio::error::operation_aborted) throw boost::system::system_error(cec);
    if (cec == asio::error::connection_refused)
      throw OpenFailure{fmt::format("{} recusou a conexão (broker não está rodando nessa porta?)", where())};
    if (cec) throw OpenFailure{fmt::format("não foi possível conectar em {}: {}", where(), os_text(cec))};
    if (!o.ssl_context) co_return std::make_shared<MqttStream>(std::move(sock));

    auto s = std::make_shared<MqttStream>(std::move(sock), *o.ssl_context);
    SSL* native = s->tls()->native_handle();
    // The broker's name: SNI (host names only, as TLS wants) and the name
    // the certificate must carry.
    if (is_ip_literal(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str());
    } else {
      SSL_set_tlsext_host_name(native, host.c_str());
      SSL_set1_host(native, host.c_str());
    }
    auto [hec] = co_await s->tls()->async_handshake(ssl::stream_base::client, mqtt_tuple);
    if (!hec) co_return s;
    if (hec == asio::error::operation_aborted) throw boost::system::system_error(hec);
    if (hec.category() == asio::error::get_ssl_category()) {
      if (ERR_GET_REASON(hec.value()) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        const char* vt = X509_verify_cert_error_string(SSL_get_verify_result(native));
        std::string text = vt && *vt ? vt : os_text(hec);
        throw OpenFailure{"certificado TLS do broker não confere: " + text};
      }
      const char* rt = ERR_reason_error_string(hec.value());
      throw OpenFailure{"falha no TLS com o broker: " + std::string(rt && *rt ? rt : os_text(hec))};
    }
    if (hec.category() == ssl::error::get_stream_category())
      throw OpenFailure{"falha no TLS com o broker: " + os_text(hec)};
    if (hec == asio::error::connection_refused)
      throw OpenFailure{fmt::format("{} recusou a conexão (broker não está rodando nessa porta?)", where())};
    throw OpenFailure{fmt::format("não foi possível conectar em {}: {}", where(), os_text(hec))};
  }

  std::string connect_packet_body() const {
    if (o.keepalive < 0 || o.keepalive > 65535)
      throw std::invalid_argument(fmt::format("keep alive MQTT fora de 0..65535: {}", o.keepalive));
    int flags = o.clean_session ? 0x02 : 0x00;
    if (o.will) {
      if (o.will->qos < 0 || o.will->qos > 2)
        throw std::invalid_argument(fmt::format("QoS do will fora de 0..2: {}", o.will->qos));
      flags |= 0x04 | (o.will->qos << 3) | (o.will->retain ? 0x20 : 0);
    }
    const bool user = !o.username.empty();
    const bool pass = user && !o.password.empty();
    if (user) flags |= 0x80;
    if (pass) flags |= 0x40;
    std::string payload = enc_str(o.client_id);
    if (o.will) {
      payload += enc_str(o.will->topic);
      payload += enc_str(o.will->payload);
    }
    if (user) payload += enc_str(o.username);
    if (pass) payload += enc_str(o.password);
    std::string body = enc_str("MQTT");
    body.push_back(4);
    body.push_back(static_cast<char>(flags));
    body += enc_u16(static_cast<std::uint16_t>(o.keepalive));
    return body + payload;
  }

  asio::awaitable<void> connect(std::shared_ptr<Impl> self) {
    if (stream || connected) throw std::logic_error("MqttClient::connect chamado duas vezes");
    // Built before anything opens: a field too long fails without leaving
    // a connection behind.
    const std::string body = connect_packet_body();
    try {
      stream = co_await with_timeout(open(), seconds(o.timeout));
    } catch (const TimeoutError&) {
      throw MqttError(fmt::format("sem resposta de {} em {} s (broker desligado ou porta bloqueada?)",
                                  where(), g_text(o.timeout)));
    } catch (const OpenFailure& f) {
      throw MqttError(f.text);
    }

    std::optional<RxPacket> ack;
    std::optional<std::string> failure;
    std::exception_ptr other;
    try {
      co_await send(CONNECT << 4, body);
      ack = co_await with_timeout(read_packet(), seconds(o.timeout));
    } catch (const TimeoutError&) {
      failure = fmt::format(
          "o broker {} não respondeu ao CONNECT em {} s (é mesmo um broker MQTT? TLS ligado só de um lado?)",
          where(), g_text(o.timeout));
    } catch (const MqttError& e) {
      failure = e.what();
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) {
        other = std::current_exception();
      } else {
        failure = "o broker fechou a conexão";
      }
    } catch (...) {
      other = std::current_exception();
    }
    if (failure || other) {
      co_await abort();
      if (other) std::rethrow_exception(other);
      throw MqttError(*failure);
    }
    if (ack->type != CONNACK || ack->body.size() < 2) {
      co_await abort();
      throw MqttError("resposta inesperada do broker ao CONNECT");
    }
    const int code = static_cast<std::uint8_t>(ack->body[1]);
    if (code != 0) {
      co_await abort();
      throw MqttError(connack_text(code));
    }
    session_present = (static_cast<std::uint8_t>(ack->body[0]) & 1) != 0;
    connected = true;
    closed_reason.reset();
    last_rx = Clock::now();
    tasks.clear();
    tasks.push_back(group->spawn("mqtt-rx-" + o.client_id, rx_loop(self)));
    if (o.keepalive > 0) tasks.push_back(group->spawn("mqtt-ping-" + o.client_id, ping_loop(self)));
  }

  static std::string connack_text(int code) {
    switch (code) {
      case 1:
        return "o broker não aceita a versão 3.1.1 do MQTT";
      case 2:
        return "ID de cliente recusado pelo broker";
      case 3:
        return "broker indisponível";
      case 4:
        return "usuário ou senha recusados pelo broker";
      case 5:
        return "sem autorização no broker (confira usuário, senha e as permissões dele)";
      default:
        return fmt::format("conexão recusada pelo broker (código {})", code);
    }
  }

  // Starts a teardown for a loss a task found; the task then ends.
  void schedule_shutdown(const std::shared_ptr<Impl>& self, const std::string& reason) {
    if (!group) return;
    closing = group->spawn("mqtt-close-" + o.client_id, shutdown(self, reason, true));
  }

  asio::awaitable<void> ping_loop(std::shared_ptr<Impl> self) {
    const int ka = o.keepalive;
    const double limit = ka * 1.5 + o.timeout;
    while (true) {
      co_await sleep_for(seconds(std::max(1.0, ka / 2.0)));
      if (!connected) co_return;
      if (Clock::now() - last_rx > seconds(limit)) {
        const std::string reason = "o broker não responde há " + whole_text(limit) + " s (keep alive)";
        closed_reason = reason;
        schedule_shutdown(self, reason);
        co_return;
      }
      try {
        co_await send(PINGREQ << 4, {});
      } catch (const std::exception& e) {
        // A dead link is found by the silence rule or the receive task.
        if (is_cancellation(e)) throw;
        mqtt_log().debug("PINGREQ não enviado para {}: {}", where(), e.what());
      }
    }
  }

  asio::awaitable<void> abort() {
    if (auto s = std::exchange(stream, nullptr)) s->close();
    co_return;
  }

  asio::awaitable<void> shutdown(std::shared_ptr<Impl> self, std::string reason, bool notify) {
    const bool was = connected;
    connected = false;
    if (!closed_reason) closed_reason = reason;
    std::vector<Task> ended = std::move(tasks);
    tasks.clear();
    for (auto& t : ended) t.cancel();
    for (auto& t : ended) co_await t.wait();
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& [key, p] : waiting) {
      if (p->completed()) continue;
      p->failure = "conexão com o broker caiu (" + reason + ")";
      p->done.set();
    }
    co_await abort();
    if (notify && was && o.on_close) {
      try {
        o.on_close(reason);
      } catch (const std::exception& e) {
        mqtt_log().exception(e, "erro no aviso de queda MQTT");
      }
    }
    (void)self;
  }

  // --- requests --------------------------------------------------------------

  std::uint16_t new_id() {
    return ids.issue([this](std::uint16_t id) {
      return std::any_of(pending.begin(), pending.end(),
                         [id](const auto& kv) { return kv.first.second == id; });
    });
  }

  asio::awaitable<std::string> request(int header, std::string body, int reply, std::uint16_t pid) {
    const std::pair<int, int> key{reply, pid};
    auto entry = std::make_shared<PendingReply>();
    pending[key] = entry;
    // Whatever happens below, the entry goes: a late acknowledgement then
    // finds nobody and is dropped.
    struct Forget {
      Impl* impl;
      std::pair<int, int> key;
      std::shared_ptr<PendingReply> entry;
      ~Forget() {
        auto it = impl->pending.find(key);
        if (it != impl->pending.end() && it->second == entry) impl->pending.erase(it);
      }
    } forget{this, key, entry};
    co_await send(header, body);
    try {
      co_await with_timeout(entry->done.wait(), seconds(o.timeout));
    } catch (const TimeoutError&) {
      throw MqttError("o broker não confirmou em " + g_text(o.timeout) + " s");
    }
    if (entry->failure) throw MqttError(*entry->failure);
    co_return std::move(*entry->body);
  }

  // --- receiving -------------------------------------------------------------

  asio::awaitable<void> rx_loop(std::shared_ptr<Impl> self) {
    std::string reason = "o broker fechou a conexão";
    try {
      while (true) {
        RxPacket p = co_await read_packet();
        last_rx = Clock::now();
        co_await dispatch(std::move(p));
      }
    } catch (const MqttError& e) {
      reason = e.what();
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      reason = stream_ended(e.code()) ? std::string("o broker fechou a conexão")
                                      : "conexão com o broker caiu: " + os_text(e.code());
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      mqtt_log().exception(e, "erro ao tratar pacote MQTT");
      reason = std::string("erro ao tratar mensagem: ") + e.what();
    }
    if (mqtt_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    // Not connected any more: the owner's teardown is under way and gives
    // the reason.
    if (!connected) co_return;
    closed_reason = reason;
    schedule_shutdown(self, reason);
  }

  asio::awaitable<void> dispatch(RxPacket p) {
    switch (p.type) {
      case PUBLISH:
        co_await on_publish(p.flags, p.body);
        co_return;
      case PUBACK:
      case SUBACK:
      case UNSUBACK:
      case PUBCOMP: {
        const auto id = packet_id(p.body);
        if (!id) co_return;
        auto it = pending.find({p.type, *id});
        if (it == pending.end() || it->second->completed()) co_return;
        it->second->body = std::move(p.body);
        it->second->done.set();
        co_return;
      }
      case PUBREC:
        if (p.body.size() >= 2) co_await send(0x62, std::string_view(p.body).substr(0, 2));
        co_return;
      case PUBREL:
        if (const auto id = packet_id(p.body)) {
          qos2_in.erase(*id);
          co_await send(0x70, std::string_view(p.body).substr(0, 2));
        }
        co_return;
      default:
        co_return;
    }
  }

  asio::awaitable<void> on_publish(int flags, std::string_view body) {
    Publish m = parse_publish(flags, body);
    bool deliver = true;
    if (m.qos == 1) co_await send(PUBACK << 4, enc_u16(m.id));
    if (m.qos == 2) {
      deliver = qos2_in.insert(m.id).second;
      co_await send(PUBREC << 4, enc_u16(m.id));
    }
    if (!deliver) co_return;
    ++rx_messages;
    if (!o.on_message) co_return;
    try {
      o.on_message(m.topic, m.payload, m.retain);
    } catch (const std::exception& e) {
      mqtt_log().exception(e, "erro ao tratar mensagem MQTT de {}", m.topic);
    }
  }
};

MqttClient::MqttClient(Executor ex, std::string host, int port, MqttOptions options)
    : impl_(std::make_shared<Impl>(ex, std::move(host), port, std::move(options))),
      tasks_(std::make_unique<TaskGroup>(ex, "mqtt " + impl_->o.client_id)) {
  impl_->group = tasks_.get();
}

MqttClient::~MqttClient() {
  impl_->group = nullptr;
  impl_->connected = false;
  tasks_->cancel_all();
  if (auto s = std::exchange(impl_->stream, nullptr)) s->close();
}

asio::awaitable<void> MqttClient::connect() { return impl_->connect(impl_); }

asio::awaitable<void> MqttClient::disconnect() {
  auto self = impl_;
  if (self->connected && self->stream) {
    // The broker closes its side as soon as it reads the DISCONNECT, maybe
    // before our send has returned: marked first, that close is the end we
    // asked for, not a loss for on_close.
    self->connected = false;
    try {
      co_await with_timeout(self->send(DISCONNECT << 4, {}), std::chrono::seconds(2));
    } catch (const std::exception& e) {
      // The connection is ended below whatever became of the DISCONNECT.
      if (is_cancellation(e)) throw;
      mqtt_log().debug("DISCONNECT não enviado para {}: {}", self->where(), e.what());
    }
  }
  co_await self->shutdown(self, "desconectado", false);
  co_await self->closing.wait();
}

asio::awaitable<void> MqttClient::close() {
  auto self = impl_;
  co_await self->shutdown(self, "conexão fechada", false);
  co_await self->closing.wait();
}

asio::awaitable<void> MqttClient::publish(std::string_view topic, std::string_view payload, int qos,
                                          bool retain) {
  auto self = impl_;
  if (!self->connected) throw MqttError("sem conexão com o broker");
  const int q = qos >= 1 ? 1 : 0;
  const int header = (PUBLISH << 4) | (q << 1) | (retain ? 1 : 0);
  std::string body = enc_str(topic);
  if (q == 0) {
    body.append(payload);
    co_await self->send(header, body);
  } else {
    const std::uint16_t id = self->new_id();
    body += enc_u16(id);
    body.append(payload);
    co_await self->request(header, std::move(body), PUBACK, id);
  }
  ++self->tx_messages;
}

asio::awaitable<std::vector<int>> MqttClient::subscribe(std::vector<std::pair<std::string, int>> topics) {
  auto self = impl_;
  if (topics.empty()) co_return std::vector<int>{};
  if (!self->connected) throw MqttError("sem conexão com o broker");
  const std::uint16_t id = self->new_id();
  std::string body = enc_u16(id);
  for (const auto& [flt, qos] : topics) {
    body += enc_str(flt);
    body.push_back(static_cast<char>(std::clamp(qos, 0, 2)));
  }
  const std::string ack = co_await self->request((SUBSCRIBE << 4) | 2, std::move(body), SUBACK, id);
  std::vector<int> codes;
  for (std::size_t i = 2; i < ack.size(); ++i) codes.push_back(static_cast<std::uint8_t>(ack[i]));
  co_return codes;
}

asio::awaitable<void> MqttClient::unsubscribe(std::vector<std::string> topics) {
  auto self = impl_;
  if (topics.empty() || !self->connected) co_return;
  const std::uint16_t id = self->new_id();
  std::string body = enc_u16(id);
  for (const auto& flt : topics) body += enc_str(flt);
  co_await self->request((UNSUBSCRIBE << 4) | 2, std::move(body), UNSUBACK, id);
}

bool MqttClient::connected() const { return impl_->connected; }
bool MqttClient::session_present() const { return impl_->session_present; }
const std::optional<std::string>& MqttClient::closed_reason() const { return impl_->closed_reason; }
std::uint64_t MqttClient::rx_messages() const { return impl_->rx_messages; }
std::uint64_t MqttClient::tx_messages() const { return impl_->tx_messages; }
const std::string& MqttClient::client_id() const { return impl_->o.client_id; }

}  // namespace ox::drivers::mqtt
