// The real executable in a temporary installation root: command line, start
// and stop, exit statuses, self-test and the OPC UA child mode.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvantix/base/json.hpp"
#include "orvantix/base/msgpack.hpp"
#include "tests/support/server_process.hpp"

namespace {

using ox::test::ServerProcess;

std::size_t find_line(const std::string& out, const std::string& text, std::size_t from = 0) {
  return out.find(text, from);
}

// A socket listening on a free port of every address, as another program
// holding the port would; -1 on failure. Not inherited by the server, or it
// would hold the port itself.
int listening_socket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

TEST(ProcessTest, StartsLogsInOrderAnswersAndStopsWithZero) {
  for (int sig : {15, 2}) {
    ServerProcess server;
    int port = server.start_listening();
    EXPECT_TRUE(ox::test::port_accepts(port));
    EXPECT_EQ(server.stop(sig), 0) << "signal " << sig << "\n" << server.output();
    std::string out = server.output();
    auto starting = find_line(out, "Orvantix Server 1.1.0 iniciando (config: " +
                                       (server.root() / "config" / "server.json").string() + ")");
    auto address = find_line(out, "Acesse http://localhost:" + std::to_string(port));
    auto stopped = find_line(out, "Orvantix Server parado");
    ASSERT_NE(starting, std::string::npos) << out;
    ASSERT_NE(address, std::string::npos) << out;
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(starting, address);
    EXPECT_LT(address, stopped);
    // The same lines reach the log file under the installation root.
    std::string file = ox::test::read_file(server.root() / "logs" / "orvantix.log");
    EXPECT_NE(file.find("Orvantix Server parado"), std::string::npos);
  }
}

TEST(ProcessTest, TakenPortEndsWithStatusOneAndTheMessage) {
  int port = 0;
  int fd = listening_socket(port);
  ASSERT_GE(fd, 0);

  ServerProcess server;
  server.start({"--port", std::to_string(port)});
  EXPECT_EQ(server.wait(std::chrono::seconds(20)), 1) << server.output();
  EXPECT_NE(server.output().find("A porta " + std::to_string(port) +
                                 " já está em uso por outro programa. Feche esse programa ou "
                                 "altere 'http_port' em config/server.json."),
            std::string::npos)
      << server.output();
  ::close(fd);
}

// After a restart the previous process may still hold the port for a while:
// with --reinicio the new one waits for it instead of giving up.
TEST(ProcessTest, RestartWaitsForThePreviousProcessToLetThePortGo) {
  int port = 0;
  int fd = listening_socket(port);
  ASSERT_GE(fd, 0);

  ServerProcess server;
  server.start({"--port", std::to_string(port), "--reinicio"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(server.running()) << server.output();
  ::close(fd);
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    up = server.output().find("Acesse http://localhost:" + std::to_string(port)) != std::string::npos &&
         ox::test::port_accepts(port);
  }
  EXPECT_TRUE(up) << server.output();
  EXPECT_EQ(server.stop(), 0) << server.output();
  EXPECT_EQ(server.output().find("já está em uso"), std::string::npos);
}

TEST(ProcessTest, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {{"-h"}, 0, "porta HTTP (sobrepõe a configuração)"},
      {{"--port", "x"}, 2, "orvantix: error: argument --port: invalid int value: 'x'"},
      {{"--bogus"}, 2, "unrecognized arguments: --bogus"},
      // Only the first position selects the self-test.
      {{"--port", "8080", "--selftest"}, 2, "unrecognized arguments: --selftest"},
      // Only the first two positions select the child mode.
      {{"x", "-m", "orvantix.opcua_child", "1"}, 2, "usage: orvantix"},
      {{"-m", "orvantix.opcua_child"}, 1, "porta IPC ausente"},
  };
  for (const auto& c : cases) {
    ServerProcess server;
    server.start(c.args);
    EXPECT_EQ(server.wait(std::chrono::seconds(20)), c.status) << c.args[0] << "\n" << server.output();
    EXPECT_NE(server.output().find(c.text), std::string::npos) << server.output();
  }
}

TEST(ProcessTest, SelftestReportsEveryMissingComponentAndFails) {
  ServerProcess server;
  server.start({"--selftest", "x"});
  EXPECT_EQ(server.wait(std::chrono::seconds(60)), 1);
  std::string out = server.output();
  ASSERT_EQ(out.rfind("SELFTEST FALHOU\n", 0), 0u) << out;
  // The application is built and loads; a component this build lacks is missing.
  EXPECT_EQ(out.find("\n - orvantix.app:"), std::string::npos) << out;
  EXPECT_NE(out.find("\n - orvantix.opcua_child: ComponentMissing: "), std::string::npos) << out;
  // The script runtime's modules and the time zone load.
  EXPECT_EQ(out.find(" - zoneinfo"), std::string::npos) << out;
  EXPECT_EQ(out.find(" - json:"), std::string::npos) << out;
}

TEST(ProcessTest, ChildModeSendsHelloWithTheStrippedToken) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  ServerProcess child;
  child.dir().write("token.txt", "  tok \n");
  child.start({"-m", "orvantix.opcua_child", std::to_string(port)}, "token.txt");
  int cfd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(cfd, 0);
  unsigned char hdr[4];
  ASSERT_EQ(::recv(cfd, hdr, 4, MSG_WAITALL), 4);
  std::uint32_t n = (hdr[0] << 24) | (hdr[1] << 16) | (hdr[2] << 8) | hdr[3];
  std::string body(n, '\0');
  ASSERT_EQ(::recv(cfd, body.data(), n, MSG_WAITALL), static_cast<ssize_t>(n));
  ox::Json hello = ox::msgpack::unpack(body);
  EXPECT_EQ(hello, ox::Json::parse(R"({"op":"hello","token":"tok","kind":"main"})"));
  // Anything but "init" ends the child at once, without an answer.
  ::close(cfd);
  EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0) << child.output();
  ::close(lfd);
}

}  // namespace

namespace {

// With --open the start page is opened once, WAIT_S after the start, in the
// desktop's browser (a recording stand-in for xdg-open here); a page seen in
// the last minutes means a tab is open already and nothing is opened.
TEST(ProcessTest, OpenStartsTheBrowserOnceUnlessAPageIsAlreadyOpen) {
  {
    ox::test::ServerProcess server;
    auto opener = server.dir().write("fakebin/xdg-open",
                                     "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/../opened.txt\"\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    server.set_env("PATH", (server.root() / "fakebin").string() + ":" + std::getenv("PATH"));
    int port = server.start_listening({"--open"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!std::filesystem::exists(server.root() / "opened.txt") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(server.stop(), 0) << server.output();
    ASSERT_TRUE(std::filesystem::exists(server.root() / "opened.txt")) << server.output();
    EXPECT_EQ(server.dir().read("opened.txt"), "http://localhost:" + std::to_string(port) + "/\n");
  }
  {
    ox::test::ServerProcess server;
    double now = std::chrono::duration<double>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
    server.dir().write("data/page_seen.json", "{\"seen\": " + std::to_string(now - 10) + "}");
    server.start_listening({"--open"});
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.output().find("Página do Server já aberta no navegador: não abre outra aba"),
              std::string::npos)
        << server.output();
  }
}

}  // namespace
