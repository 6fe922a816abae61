// Publishing to Debian's mosquitto on loopback: our MQTT client against the
// floor any client has, a blocking socket writing ready-made packets. Both
// publish the same 100-byte payload to the same broker. QoS 0 measures the
// cost per message sent (framing, write lock, write); QoS 1 one round trip
// (PUBLISH, then its PUBACK matched to the waiting request). Compare the
// time per iteration of each pair; the goal is within 1.5x of the raw
// socket at QoS 0 and 1.2x at QoS 1, where the broker's answer dominates.
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_support.hpp"
#include "drivers/mqtt/client.hpp"

namespace {

using namespace ox::drivers::mqtt;
namespace asio = boost::asio;

const std::string PAYLOAD(100, 'x');
const std::string TOPIC = "bench/valor";

bool loopback_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// mosquitto on a free port, anonymous clients allowed, ended at scope exit.
class Broker {
 public:
  Broker() {
    port = ox::bench::free_port();
    std::ofstream(folder_.path() / "mosquitto.conf")
        << "user root\npersistence false\nallow_anonymous true\nlistener " << port << " 127.0.0.1\n";
    const std::string conf = (folder_.path() / "mosquitto.conf").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
      ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !loopback_accepts(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Broker() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port = 0;

 private:
  ox::bench::Folder folder_;
  pid_t pid_ = -1;
};

// A blocking client that writes ready-made packets.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const std::string body = enc_str("MQTT") + std::string("\x04\x02", 2) + enc_u16(0) + enc_str("raw");
    ok = ok && write_all(std::string(1, '\x10') + enc_len(body.size()) + body);
    char ack[4];
    ok = ok && read_all(ack, 4) && ack[0] == 0x20 && ack[3] == 0;
  }
  ~RawClient() { ::close(fd_); }

  bool write_all(const std::string& b) {
    std::size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool read_all(char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t r = ::recv(fd_, out + done, n - done, 0);
      if (r <= 0) return false;
      done += static_cast<std::size_t>(r);
    }
    return true;
  }
  bool ok = false;

 private:
  int fd_ = -1;
};

std::string raw_publish(int qos, std::uint16_t id) {
  std::string body = enc_str(TOPIC);
  if (qos) body += enc_u16(id);
  body += PAYLOAD;
  return std::string(1, static_cast<char>(0x30 | (qos << 1))) + enc_len(body.size()) + body;
}

void BM_RawSocketQos0(benchmark::State& state) {
  Broker broker;
  RawClient c(broker.port);
  if (!c.ok) return state.SkipWithError("raw client cannot connect");
  const std::string packet = raw_publish(0, 0);
  for (auto _ : state)
    if (!c.write_all(packet)) return state.SkipWithError("write failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSocketQos0)->UseRealTime();

void BM_RawSocketQos1(benchmark::State& state) {
  Broker broker;
  RawClient c(broker.port);
  if (!c.ok) return state.SkipWithError("raw client cannot connect");
  std::uint16_t id = 0;
  char ack[4];
  for (auto _ : state) {
    id = static_cast<std::uint16_t>(id % 65535 + 1);
    if (!c.write_all(raw_publish(1, id)) || !c.read_all(ack, 4)) return state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSocketQos1)->UseRealTime();

asio::awaitable<void> publish_loop(benchmark::State& state, int port, int qos) {
  MqttOptions o;
  o.client_id = "nosso";
  o.keepalive = 0;
  MqttClient c(co_await asio::this_coro::executor, "127.0.0.1", port, o);
  co_await c.connect();
  for (auto _ : state) co_await c.publish(TOPIC, PAYLOAD, qos);
  co_await c.disconnect();
}

void run_ours(benchmark::State& state, int qos) {
  Broker broker;
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, publish_loop(state, broker.port, qos), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return state.SkipWithError(e.what());
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OurClientQos0(benchmark::State& state) { run_ours(state, 0); }
BENCHMARK(BM_OurClientQos0)->UseRealTime();

void BM_OurClientQos1(benchmark::State& state) { run_ours(state, 1); }
BENCHMARK(BM_OurClientQos1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
