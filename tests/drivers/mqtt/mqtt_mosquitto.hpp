#pragma once
// Debian's mosquitto broker, started by a test on free loopback ports with a
// generated configuration (password file, optional TLS listener with a CA
// made for the test) and always stopped by its destructor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace ox::test::mqtt {

namespace fs = std::filesystem;

inline constexpr const char* MOSQUITTO = "/usr/sbin/mosquitto";

// Runs a program to its end, output discarded; its exit code.
inline int run_program(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A test CA and a server certificate it signed for the name localhost (not
// for the address 127.0.0.1), plus a second CA that signed nothing of the broker's.
struct TestCerts {
  fs::path ca;
  fs::path other_ca;
  fs::path cert;
  fs::path key;

  explicit TestCerts(const TempDir& dir) {
    const std::string openssl = "/usr/bin/openssl";
    ca = dir / "ca.crt";
    other_ca = dir / "other-ca.crt";
    cert = dir / "server.crt";
    key = dir / "server.key";
    const auto ext = dir.write("server.ext", "subjectAltName=DNS:localhost\n");
    const std::vector<std::vector<std::string>> steps = {
        {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", (dir / "ca.key").string(), "-out", ca.string(), "-days", "2", "-subj", "/CN=CA de teste"},
        {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", (dir / "other-ca.key").string(), "-out", other_ca.string(), "-days", "2", "-subj",
         "/CN=Outra CA"},
        {openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         key.string(), "-out", (dir / "server.csr").string(), "-subj", "/CN=localhost"},
        {openssl, "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", ca.string(), "-CAkey",
         (dir / "ca.key").string(), "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile",
         ext.string()},
    };
    for (const auto& s : steps)
      if (run_program(s) != 0) throw std::runtime_error("openssl failed: " + s[1]);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  }
};

struct BrokerSettings {
  std::string user = "operador";
  std::string password = "s3nha";
  const TestCerts* tls = nullptr;  // adds a TLS listener
};

class Mosquitto {
 public:
  Mosquitto(const TempDir& dir, BrokerSettings s) : dir_(dir), s_(std::move(s)) {
    const fs::path passwd = dir_ / "passwd";
    if (run_program({"/usr/bin/mosquitto_passwd", "-b", "-c", passwd.string(), s_.user, s_.password}) != 0)
      throw std::runtime_error("mosquitto_passwd failed");
    fs::permissions(passwd, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    // A free port can be taken by another test between our look and the
    // broker's bind: try again with new ones.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = free_loopback_port();
      tls_port = s_.tls ? free_loopback_port() : 0;
      write_config();
      if (start()) return;
    }
    throw std::runtime_error("mosquitto did not start");
  }
  ~Mosquitto() { kill(); }
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // Starts the broker with the current configuration; true once it accepts.
  bool start() {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      const int log = ::open((dir_ / "mosquitto.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execl(MOSQUITTO, MOSQUITTO, "-c", (dir_ / "mosquitto.conf").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (port_accepts(port) && (!s_.tls || port_accepts(tls_port))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill();
    return false;
  }

  // Ends the broker at once: no goodbye to its clients.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  int port = 0;
  int tls_port = 0;

 private:
  void write_config() {
    std::string conf = fmt::format(
        "user root\n"
        "persistence false\n"
        "allow_anonymous false\n"
        "password_file {}\n"
        "log_type all\n"
        "listener {} 127.0.0.1\n",
        (dir_ / "passwd").string(), port);
    if (s_.tls)
      conf += fmt::format("listener {} 127.0.0.1\ncafile {}\ncertfile {}\nkeyfile {}\n", tls_port,
                          s_.tls->ca.string(), s_.tls->cert.string(), s_.tls->key.string());
    dir_.write("mosquitto.conf", conf);
  }

  const TempDir& dir_;
  BrokerSettings s_;
  pid_t pid_ = -1;
};

}  // namespace ox::test::mqtt
