// Polling a Modbus TCP slave on loopback: our driver's read and our
// transport's request against libmodbus's own blocking client, all three on
// the same libmodbus slave (served by a thread of this process). Each
// iteration is one transaction: a read of 10 holding registers. Compare the
// time per iteration (µs per transaction) and items_per_second
// (transactions/s); the goal is within 1.2x of libmodbus.
//
// libmodbus is loaded at run time (libmodbus.so.5, Debian libmodbus5), so
// the benchmark needs no link-time dependency on it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "drivers/modbus/driver.hpp"

namespace {

using namespace ox::drivers::modbus;
namespace asio = boost::asio;

constexpr int COUNT = 10;

// The libmodbus functions the benchmark calls.
struct Libmodbus {
  void* handle = nullptr;
  decltype(&modbus_new_tcp) new_tcp = nullptr;
  decltype(&modbus_tcp_listen) tcp_listen = nullptr;
  decltype(&modbus_connect) connect = nullptr;
  decltype(&modbus_close) close = nullptr;
  decltype(&modbus_free) free = nullptr;
  decltype(&modbus_set_socket) set_socket = nullptr;
  decltype(&modbus_receive) receive = nullptr;
  decltype(&modbus_reply) reply = nullptr;
  decltype(&modbus_read_registers) read_registers = nullptr;
  decltype(&modbus_mapping_new) mapping_new = nullptr;
  decltype(&modbus_mapping_free) mapping_free = nullptr;

  Libmodbus() {
    handle = ::dlopen("libmodbus.so.5", RTLD_NOW);
    if (handle == nullptr) return;
    load(new_tcp, "modbus_new_tcp");
    load(tcp_listen, "modbus_tcp_listen");
    load(connect, "modbus_connect");
    load(close, "modbus_close");
    load(free, "modbus_free");
    load(set_socket, "modbus_set_socket");
    load(receive, "modbus_receive");
    load(reply, "modbus_reply");
    load(read_registers, "modbus_read_registers");
    load(mapping_new, "modbus_mapping_new");
    load(mapping_free, "modbus_mapping_free");
  }
  template <class F>
  void load(F& f, const char* name) {
    f = reinterpret_cast<F>(::dlsym(handle, name));
  }
  bool ok() const { return handle != nullptr && mapping_free != nullptr; }
};

Libmodbus& lib() {
  static Libmodbus l;
  return l;
}

// A libmodbus slave on a free loopback port, serving every connection.
class Slave {
 public:
  Slave() {
    auto& l = lib();
    ctx_ = l.new_tcp("127.0.0.1", 0);
    mapping_ = l.mapping_new(0, 0, 1000, 0);
    for (int i = 0; i < 1000; ++i) mapping_->tab_registers[i] = static_cast<std::uint16_t>(i);
    server_ = l.tcp_listen(ctx_, 4);
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    ::getsockname(server_, reinterpret_cast<sockaddr*>(&sa), &sl);
    port = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Slave() {
    stop_ = true;
    thread_.join();
    ::close(server_);
    lib().mapping_free(mapping_);
    lib().free(ctx_);
  }
  int port = 0;

 private:
  void serve() {
    auto& l = lib();
    std::vector<int> clients;
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_) {
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(server_, &rd);
      int top = server_;
      for (int c : clients) {
        FD_SET(c, &rd);
        top = std::max(top, c);
      }
      timeval tv{0, 50000};
      if (::select(top + 1, &rd, nullptr, nullptr, &tv) <= 0) continue;
      if (FD_ISSET(server_, &rd)) {
        const int fd = ::accept(server_, nullptr, nullptr);
        if (fd >= 0) clients.push_back(fd);
      }
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (!FD_ISSET(clients[i], &rd)) continue;
        l.set_socket(ctx_, clients[i]);
        const int n = l.receive(ctx_, query);
        if (n > 0) {
          l.reply(ctx_, query, n, mapping_);
        } else if (n < 0) {
          ::close(clients[i]);
          clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i--));
        }
      }
    }
    for (int c : clients) ::close(c);
  }

  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* mapping_ = nullptr;
  int server_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

ModbusDeviceConfig device(int port) {
  return ModbusDeviceConfig::from_dict(nlohmann::ordered_json{
      {"name", "BENCH"}, {"host", "127.0.0.1"}, {"port", port}, {"timeout", 2.0}});
}

// Runs `body` on a fresh event loop until it ends.
void run_loop(asio::awaitable<void> body) {
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

void BM_LibmodbusClient(benchmark::State& state) {
  if (!lib().ok()) return state.SkipWithError("libmodbus.so.5 not installed");
  Slave slave;
  modbus_t* ctx = lib().new_tcp("127.0.0.1", slave.port);
  if (lib().connect(ctx) != 0) return state.SkipWithError("libmodbus client cannot connect");
  std::uint16_t regs[COUNT];
  for (auto _ : state) {
    if (lib().read_registers(ctx, 0, COUNT, regs) != COUNT) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(regs);
  }
  state.SetItemsProcessed(state.iterations());
  lib().close(ctx);
  lib().free(ctx);
}
BENCHMARK(BM_LibmodbusClient)->UseRealTime();

asio::awaitable<void> transport_loop(benchmark::State& state, int port) {
  ModbusTransport tr(device(port));
  co_await tr.ensure_connected();
  const Request read = Request::read(Function::READ_HOLDING_REGISTERS, 0, COUNT);
  for (auto _ : state) {
    auto guard = co_await tr.lock.lock();
    const Response r = co_await tr.call(read, 1);
    benchmark::DoNotOptimize(r.registers.data());
  }
  tr.close();
}

void BM_OrvantixTransport(benchmark::State& state) {
  if (!lib().ok()) return state.SkipWithError("libmodbus.so.5 not installed");
  Slave slave;
  run_loop(transport_loop(state, slave.port));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OrvantixTransport)->UseRealTime();

asio::awaitable<void> driver_loop(benchmark::State& state, int port) {
  ModbusDriver d(device(port));
  co_await d.start();
  std::vector<ox::drivers::DriverTagPtr> tags;
  for (int i = 1; i <= COUNT; ++i)
    tags.push_back(d.build_tag("T" + std::to_string(i), "HR" + std::to_string(i)));
  for (auto _ : state) {
    const auto values = co_await d.read(tags);
    benchmark::DoNotOptimize(values.size());
  }
  co_await d.stop();
}

// One transaction plus the planning lookup and the decoding of 10 values.
void BM_OrvantixDriverRead(benchmark::State& state) {
  if (!lib().ok()) return state.SkipWithError("libmodbus.so.5 not installed");
  Slave slave;
  run_loop(driver_loop(state, slave.port));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OrvantixDriverRead)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
