#include "orvantix/startup/selftest.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "drivers/modbus/driver.hpp"
#include "drivers/modbus/kinds.hpp"
#include "drivers/modbus/pdu.hpp"
#include "drivers/ethernetip/cip.hpp"
#include "drivers/melsec/driver.hpp"
#include "drivers/mqtt/driver.hpp"
#include "drivers/ethernetip/driver.hpp"
#include "drivers/s7/driver.hpp"
#include "drivers/s7/proto.hpp"
#include "drivers/serial_port.hpp"
#include "drivers/simulator/kinds.hpp"
#include "orvantix/app/server_app.hpp"
#include "orvantix/async/loop_run.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/msgpack.hpp"
#include "orvantix/config/config.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/http/router.hpp"
#include "orvantix/http/server.hpp"
#include "orvantix/http/websocket.hpp"
#include "orvantix/perf/system_info.hpp"
#include "orvantix/platform/serial_ports.hpp"
#include "orvantix/scripting/interpreter.hpp"
#include "orvantix/secrets/pki.hpp"

namespace ox::startup::selftest {

namespace {

// A component whose code is not part of this build.
class ComponentMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error raised by the embedded interpreter, already "Kind: message".
class PythonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void missing(const std::string& what) {
  throw ComponentMissing("componente não incluído nesta versão do Server (" + what + ")");
}

std::function<void()> not_built(std::string what) {
  return [what] { missing(what); };
}

void open_library(const char* soname) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) throw std::runtime_error(::dlerror());
  ::dlclose(h);
}

std::function<void()> python_module(std::string module) {
  return [module] {
    std::string err = scripting::try_import(module);
    if (!err.empty()) throw PythonError(err);
  };
}

std::string kind_of(const std::exception& e) {
  int status = 0;
  char* d = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && d) ? d : typeid(e).name();
  std::free(d);
  if (auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
  return name;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;

// The longest any check may keep the self-test waiting on its own loop.
constexpr auto CHECK_LIMIT = 10s;
constexpr auto DRAIN_LIMIT = 3000ms;

// A folder of the check's own under the system's temporary folder, removed
// with everything in it at the end.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string name = (fs::temp_directory_path() / "orvantix-selftest-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "pasta temporária do self-test");
    }
    path_ = fs::canonical(name);
  }
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The installation root and the certificate folder point at a scratch
// folder while a check builds services there; both come back afterwards, so
// that the self-test leaves the process as it found it.
class BorrowedRoot {
 public:
  explicit BorrowedRoot(const fs::path& root)
      : root_(config::ROOT_DIR()), pki_(secrets::PKI.dir()) {
    config::set_root_dir(root);
  }
  ~BorrowedRoot() {
    config::set_root_dir(root_);
    secrets::configure(pki_);
  }
  BorrowedRoot(const BorrowedRoot&) = delete;
  BorrowedRoot& operator=(const BorrowedRoot&) = delete;

 private:
  fs::path root_;
  fs::path pki_;
};

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Runs `work` on a loop of its own to its end, bounded.
void run_on_loop(const std::function<asio::awaitable<void>()>& work) {
  asio::io_context loop(1);
  run_to_end(loop, with_timeout(work(), CHECK_LIMIT), DRAIN_LIMIT);
}

// --- the application and the device registry -----------------------------------

// The whole assembly, built as the server builds it over an empty
// installation: every service constructed and wired, the routes mounted.
// The page folders it mounts are there, empty: the pages themselves are the
// web files' business, not the assembly's.
void load_application() {
  ScratchFolder root;
  for (const char* dir : {"orvantix/web", "studio", "view", "shared"}) fs::create_directories(root.path() / dir);
  BorrowedRoot borrowed(root.path());
  asio::io_context loop(1);
  Json cfg = config::load_config();
  auto server = std::make_unique<app::ServerApp>(cfg, Json::array(), loop.get_executor());
  server->finish();
  require(server->application() != nullptr, "a montagem não criou a aplicação web");
  const Json& api = server->application()->openapi();
  require(api.contains("paths") && api["paths"].contains("/api/tags"),
          "a aplicação montada não serve as rotas de tags");
  server.reset();
  drain_loop(loop, DRAIN_LIMIT);
}

drivers::DriverKinds built_kinds() { return app::device_kinds(); }

// A device added to a registry over a scratch file is found again by a
// registry that reads that file.
void load_device_registry() {
  ScratchFolder root;
  BorrowedRoot borrowed(root.path());
  const fs::path file = root.path() / "data" / "devices.json";
  {
    drivers::DeviceManager registry(file, built_kinds());
    registry.load();
    run_on_loop([&]() -> asio::awaitable<void> {
      co_await registry.add(Json{{"name", "Autoteste"}, {"driver", "simulator"}});
    });
  }
  drivers::DeviceManager again(file, built_kinds());
  again.load();
  require(again.get("Autoteste") != nullptr, "o registro de dispositivos não leu o dispositivo salvo");
}

// The registry builds the driver of `entry`'s family, of type D, and leaves it
// stopped: no connection is made.
template <class D>
void load_driver(const char* family, Json entry) {
  drivers::DriverKinds kinds = built_kinds();
  const std::string kind_name = entry["driver"].get<std::string>();
  const drivers::DriverKind* kind = kinds.find(kind_name);
  require(kind != nullptr && kind->buildable(), fmt::format("o driver {} não está registrado", family).c_str());
  drivers::DeviceConfig cfg = drivers::device_config(entry, kinds);
  auto driver = std::dynamic_pointer_cast<D>(kind->create(cfg, drivers::DriverContext{[] { return true; }}));
  require(driver != nullptr, fmt::format("o registro não criou um driver {}", family).c_str());
  require(driver->status() == drivers::DriverStatus::STOPPED, fmt::format("o driver {} não nasceu parado", family).c_str());
}

// Under a scratch installation root, as the Modbus family looks there.
void load_modbus_driver() {
  ScratchFolder root;
  BorrowedRoot borrowed(root.path());
  load_driver<drivers::modbus::ModbusDriver>(
      "Modbus TCP", Json{{"name", "Autoteste"}, {"driver", "modbus_tcp"}, {"host", "127.0.0.1"}, {"port", 502}});
}

void load_s7_driver() {
  load_driver<drivers::s7::S7Driver>(
      "S7", Json{{"name", "Autoteste"}, {"driver", "s7"}, {"host", "127.0.0.1"}, {"rack", 0}, {"slot", 1}});
}

void load_melsec_driver() {
  load_driver<drivers::melsec::MelsecDriver>(
      "MELSEC", Json{{"name", "Autoteste"}, {"driver", "melsec"}, {"host", "127.0.0.1"}, {"plc_type", "iQ-R"}});
}

void load_mqtt_driver() {
  load_driver<drivers::mqtt::MqttDriver>("MQTT",
                                         Json{{"name", "Autoteste"}, {"driver", "mqtt"}, {"host", "127.0.0.1"}});
}

// A Read Var job of one data-block item, and a CPU's answer read back to the
// item's bytes.
void load_s7_client() {
  namespace p = drivers::s7::proto;
  const p::ReadItem asked[] = {{drivers::s7::Area::DB, 1, 4, 2}};
  const p::Bytes job = p::read_var(asked);
  require(p::hex(job) == "32 01 00 00 00 00 00 0E 00 00 04 01 12 0A 10 02 00 02 00 01 84 00 00 20",
          "pedido S7 montado com bytes errados");
  const p::Bytes answer{0x32, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x06, 0x00,
                        0x00, 0x04, 0x01, 0xFF, 0x04, 0x00, 0x10, 0xAB, 0xCD};
  const auto items = p::parse_read(p::parse_answer(answer), asked);
  require(items.size() == 1 && items[0].return_code == 0xFF && items[0].data == p::Bytes{0xAB, 0xCD},
          "resposta S7 lida errada");
}

void load_eip_driver() {
  load_driver<drivers::ethernetip::EipDriver>(
      "EtherNet/IP", Json{{"name", "Autoteste"}, {"driver", "ethernetip"}, {"host", "127.0.0.1"}});
}

// A Read Tag request of a Logix tag, and a reply read back to its data.
void load_cip_client() {
  namespace c = drivers::ethernetip;
  const c::Bytes path = c::tag_path("Motor");
  const c::Bytes request = c::mr_request(c::service::READ_TAG, path, c::Bytes{0x01, 0x00});
  require(request.size() == 2 + path.size() + 2 && request[0] == c::service::READ_TAG &&
              request[1] == path.size() / 2,
          "pedido CIP montado com bytes errados");
  const c::Bytes reply{0xCC, 0x00, 0x00, 0x00, 0xC4, 0x00, 0x2A, 0x00, 0x00, 0x00};
  const c::MrReply r = c::parse_mr_reply(reply);
  require(r.service == c::service::READ_TAG && r.status == c::STATUS_OK && r.data.size() == 6,
          "resposta CIP lida errada");
}

// --- the Modbus client's frames ----------------------------------------------------

// A read of two holding registers framed for TCP and for RTU, and a device's
// answers in both framings read back to the 32-bit real they carry.
void load_modbus_client() {
  namespace mb = drivers::modbus;
  const mb::Request read = mb::Request::read(mb::Function::READ_HOLDING_REGISTERS, 10, 2);
  std::vector<std::uint8_t> pdu;
  mb::append_request_pdu(pdu, read);
  require(pdu == std::vector<std::uint8_t>{0x03, 0x00, 0x0A, 0x00, 0x02},
          "pedido Modbus montado com bytes errados");

  const mb::Registers regs = mb::encode(drivers::Value(12.5), mb::DataType::FLOAT32);
  std::vector<std::uint8_t> answer{0x03, 0x04};
  for (std::uint16_t r : regs) {
    answer.push_back(static_cast<std::uint8_t>(r >> 8));
    answer.push_back(static_cast<std::uint8_t>(r & 0xFF));
  }
  auto value_of = [](const mb::Response& res) {
    const drivers::Value v = mb::decode(res.registers, mb::DataType::FLOAT32);
    return std::holds_alternative<double>(v) && std::get<double>(v) == 12.5;
  };

  std::vector<std::uint8_t> tcp;
  mb::append_mbap(tcp, mb::Mbap{0x1234, 0, static_cast<std::uint16_t>(answer.size() + 1), 7});
  tcp.insert(tcp.end(), answer.begin(), answer.end());
  require(value_of(mb::parse_tcp_frame(tcp, 0x1234, 7, read)), "resposta Modbus TCP lida errada");

  std::vector<std::uint8_t> rtu{7};
  rtu.insert(rtu.end(), answer.begin(), answer.end());
  const std::uint16_t crc = mb::crc16(rtu);
  rtu.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  rtu.push_back(static_cast<std::uint8_t>(crc >> 8));
  require(value_of(mb::parse_rtu_frame(rtu, 7, read)), "resposta Modbus RTU lida errada");
}

// --- serial lines and system figures -----------------------------------------------

// A pseudo-terminal stands in for a serial line: opened for this process
// alone, set raw with the line settings, and closed.
void load_serial() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) throw std::system_error(errno, std::generic_category(), "pseudoterminal");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{master};
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    throw std::system_error(errno, std::generic_category(), "pseudoterminal");
  }
  std::array<char, 128> name{};
  if (::ptsname_r(master, name.data(), name.size()) != 0) {
    throw std::system_error(errno, std::generic_category(), "pseudoterminal");
  }
  asio::io_context loop(1);
  drivers::SerialSettings settings;
  settings.validate(name.data());
  drivers::SerialPort port(loop.get_executor(), name.data(), settings);
  port.open();
  require(port.is_open(), "a porta serial não abriu");
  port.close();
}

void load_serial_listing() { platform::list_serial_ports(); }

void load_system_metrics() {
  ScratchFolder root;
  const Json record = perf::system_info::collect(root.path());
  require(record.value(perf::system_info::METRICS_KEY, false),
          "as métricas do processo e do sistema não estão disponíveis");
}

// --- the HTTP server over loopback -----------------------------------------------

// Reads from `s` until `done(received)` or the peer's end.
asio::awaitable<std::string> read_until(tcp::socket& s, const std::function<bool(const std::string&)>& done) {
  std::string received;
  std::array<char, 4096> buf{};
  while (!done(received)) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    received.append(buf.data(), n);
    if (ec) break;
  }
  co_return received;
}

asio::awaitable<void> send_all(tcp::socket& s, std::string_view bytes) {
  co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
}

// Serves `app` on 127.0.0.1 (a free port) with the server's own listener and
// runs `client` against it; then the server stops as it does at the end of a
// run.
void against_server(std::shared_ptr<http::Application> app, bool lifespan,
                    const std::function<asio::awaitable<void>(int port)>& client) {
  asio::io_context loop(1);
  http::ServerConfig cfg;
  cfg.app = std::move(app);
  cfg.host = "127.0.0.1";
  cfg.port = 0;
  cfg.lifespan = lifespan;
  cfg.log_level = "error";
  http::Server server(loop.get_executor(), cfg);
  run_to_end(
      loop,
      with_timeout(
          [&]() -> asio::awaitable<void> {
            co_await server.startup();
            require(server.started(), "o servidor HTTP não subiu");
            std::exception_ptr failure;
            try {
              co_await client(server.port());
            } catch (const std::exception&) {
              failure = std::current_exception();
            }
            co_await server.shutdown();
            if (failure) std::rethrow_exception(failure);
          }(),
          CHECK_LIMIT),
      DRAIN_LIMIT);
}

asio::awaitable<tcp::socket> connect_to(int port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                           asio::use_awaitable);
  co_return s;
}

// A request with a query and a body, answered through the router.
void load_http_protocol() {
  auto app = std::make_shared<http::Application>();
  app->router().post("/autoteste", [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::Response::text(req.query("q").value_or("") + ":" + req.body());
  });
  against_server(app, false, [](int port) -> asio::awaitable<void> {
    tcp::socket s = co_await connect_to(port);
    co_await send_all(s,
                      "POST /autoteste?q=eco HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\nolá!");
    const std::string answer = co_await read_until(s, [](const std::string&) { return false; });
    require(answer.starts_with("HTTP/1.1 200 "), "o servidor HTTP não respondeu 200 ao pedido");
    require(answer.ends_with("\r\n\r\neco:olá!"), "o servidor HTTP respondeu outro corpo");
  });
}

// The opening handshake (the example key of the protocol's description and
// its known answer), one masked text frame echoed, and the close.
void load_websocket() {
  auto app = std::make_shared<http::Application>();
  app->router().ws("/autoteste/ws", [](http::Request&, http::WebSocket& ws) -> asio::awaitable<void> {
    while (auto m = co_await ws.receive()) co_await ws.send_text("eco:" + m->data);
  });
  against_server(app, false, [](int port) -> asio::awaitable<void> {
    tcp::socket s = co_await connect_to(port);
    co_await send_all(s,
                      "GET /autoteste/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n");
    std::string got = co_await read_until(
        s, [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; });
    const std::size_t head_end = got.find("\r\n\r\n");
    require(head_end != std::string::npos && got.starts_with("HTTP/1.1 101 "),
            "o servidor não aceitou a conexão WebSocket");
    require(got.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") < head_end, "aceite WebSocket com a chave errada");
    got.erase(0, head_end + 4);

    const std::string text = "olá";
    const std::array<std::uint8_t, 4> mask{0x12, 0x34, 0x56, 0x78};
    std::string frame{'\x81', static_cast<char>(0x80 | text.size())};
    frame.append(mask.begin(), mask.end());
    for (std::size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    co_await send_all(s, frame);

    const std::string expected = std::string{'\x81', static_cast<char>(4 + text.size())} + "eco:" + text;
    got += co_await read_until(s, [&](const std::string& r) { return got.size() + r.size() >= expected.size(); });
    require(got.starts_with(expected), "o servidor não devolveu a mensagem WebSocket");

    std::string close{'\x88', '\x80'};
    close.append(mask.begin(), mask.end());
    co_await send_all(s, close);
    got = co_await read_until(s, [](const std::string&) { return false; });
    require(!got.empty() && static_cast<std::uint8_t>(got[0]) == 0x88, "o servidor não fechou a conexão WebSocket");
  });
}

// The application's start hook runs before the listener serves, its stop
// hook when the server stops.
void load_lifespan() {
  auto app = std::make_shared<http::Application>();
  auto steps = std::make_shared<std::string>();
  app->set_lifespan([steps]() -> asio::awaitable<void> { *steps += "início;"; co_return; },
                    [steps]() -> asio::awaitable<void> { *steps += "parada;"; co_return; });
  against_server(app, true, [steps](int) -> asio::awaitable<void> {
    require(*steps == "início;", "o início da aplicação não rodou na partida do servidor");
    co_return;
  });
  require(*steps == "início;parada;", "a parada da aplicação não rodou na parada do servidor");
}

// The event loop runs queued handlers and timers, and ends when its work does.
void load_event_loop() {
  std::string order;
  run_on_loop([&]() -> asio::awaitable<void> {
    asio::post(co_await asio::this_coro::executor, [&] { order += "fila;"; });
    co_await sleep_for(1ms);
    order += "relógio;";
  });
  require(order == "fila;relógio;", "o laço de eventos não rodou o que tinha na fila");
}

}  // namespace

std::vector<Entry> SELFTEST_MODULES() {
  std::vector<Entry> e;
  // The program's own components.
  e.push_back({"orvantix.app", load_application});
  e.push_back({"orvantix.opcua_child", not_built("o servidor OPC UA")});
  e.push_back({"orvantix.ldap_auth", not_built("o login de rede (LDAP)")});
  e.push_back({"orvantix.reporting", not_built("os relatórios")});
  e.push_back({"drivers.manager", load_device_registry});
  e.push_back({"drivers.modbus", load_modbus_driver});
  e.push_back({"drivers.opcua", not_built("o driver OPC UA")});
  e.push_back({"drivers.s7", load_s7_driver});
  e.push_back({"drivers.ethernetip", load_eip_driver});
  e.push_back({"drivers.melsec", load_melsec_driver});
  e.push_back({"drivers.mqtt", load_mqtt_driver});

  // The libraries behind the platform interfaces.
  e.push_back({"opcua.client", not_built("o cliente OPC UA")});
  e.push_back({"opcua.server", not_built("o servidor OPC UA")});
  e.push_back({"ldap", [] { open_library("libldap-2.5.so.0"); }});
  e.push_back({"modbus.client", load_modbus_client});
  e.push_back({"serial", load_serial});
  e.push_back({"serial.list_ports", load_serial_listing});
  e.push_back({"s7.client", load_s7_client});
  e.push_back({"cip.client", load_cip_client});
  e.push_back({"tds.client", not_built("o cliente SQL Server")});
  e.push_back({"postgresql.client", not_built("o cliente PostgreSQL")});
  e.push_back({"mysql.client", not_built("o cliente MySQL/MariaDB")});
  e.push_back({"odbc", not_built("o gerenciador ODBC")});
  e.push_back({"sqlite3", [] {
                 if (sqlite3_libversion_number() <= 0) throw std::runtime_error("SQLite sem versão");
               }});
  e.push_back({"openssl", [] {
                 if (OpenSSL_version_num() < 0x30000000L) throw std::runtime_error("OpenSSL antigo");
               }});
  e.push_back({"xlsx", not_built("a escrita de planilhas XLSX")});
  e.push_back({"system.metrics", load_system_metrics});
  e.push_back({"msgpack", [] {
                 Json v = Json::parse(R"({"op":"hello","n":[1,-2,3.5,null,true]})");
                 if (msgpack::unpack(msgpack::pack(v)) != v) {
                   throw std::runtime_error("MessagePack não devolve o mesmo valor");
                 }
               }});
  e.push_back({"http.client", [] {
                 if (!curl_version_info(CURLVERSION_NOW)) throw std::runtime_error("libcurl sem versão");
               }});
  e.push_back({"http.protocol", load_http_protocol});
  e.push_back({"http.websocket", load_websocket});
  e.push_back({"http.lifespan", load_lifespan});
  e.push_back({"http.loop", load_event_loop});

  // The script runtime's standard modules that user scripts may import.
  static const char* const kModules[] = {
      "math", "statistics", "random", "re", "json", "csv", "datetime", "calendar", "zoneinfo",
      "decimal", "fractions", "collections", "itertools", "functools", "operator", "string",
      "textwrap", "uuid", "hashlib", "hmac", "base64", "struct", "zlib", "gzip", "zipfile", "io",
      "os", "pathlib", "shutil", "fnmatch", "tempfile", "socket", "ssl", "urllib.request",
      "urllib.parse", "http.client", "smtplib", "email.message", "xml.etree.ElementTree", "copy",
      "pprint", "bisect", "heapq", "enum", "dataclasses", "typing", "threading", "subprocess",
      "logging", "traceback", "configparser", "html", "difflib", "array", "codecs", "secrets",
      "ipaddress", "unicodedata", "time"};
  for (const char* m : kModules) e.push_back({m, python_module(m)});
  return e;
}

int run(std::string& out) {
  std::vector<std::string> failures;
  for (const auto& entry : SELFTEST_MODULES()) {
    try {
      entry.load();
    } catch (const PythonError& e) {
      failures.push_back(entry.name + ": " + e.what());
    } catch (const std::exception& e) {
      failures.push_back(entry.name + ": " + kind_of(e) + ": " + e.what());
    }
  }
  try {
    std::string err =
        scripting::try_run("import zoneinfo\nzoneinfo.ZoneInfo('America/Sao_Paulo')\n");
    if (!err.empty()) failures.push_back("zoneinfo America/Sao_Paulo: " + err);
  } catch (const std::exception& e) {
    failures.push_back("zoneinfo America/Sao_Paulo: " + kind_of(e) + ": " + e.what());
  }
  out = failures.empty() ? "SELFTEST OK\n" : "SELFTEST FALHOU\n";
  for (const auto& f : failures) out += " - " + f + "\n";
  return failures.empty() ? 0 : 1;
}

}  // namespace ox::startup::selftest
