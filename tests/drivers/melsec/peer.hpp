#pragma once
// Our MC protocol server of tests/peers/melsec_peer.py, run as a child
// process on a free port and always ended with its owner.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"

#include "drivers/melsec/config.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::test::melsec {

namespace fs = std::filesystem;

inline fs::path peer_script() { return fs::path(OX_SOURCE_DIR) / "tests/peers/melsec_peer.py"; }

// The MC protocol peer script with `args`.
class PeerProcess : public ox::test::ChildProcess {
 public:
  explicit PeerProcess(std::vector<std::string> args) : ChildProcess("/usr/bin/python3", with_script(std::move(args))) {}

 private:
  static std::vector<std::string> with_script(std::vector<std::string> args) {
    args.insert(args.begin(), peer_script().string());
    return args;
  }
};

// The server with its own log of connections and requests.
class McPeer {
 public:
  // `transport` "tcp" or "udp", `frame` "3E" or "1E"; `extra` are further
  // options of the script (--w, --bits, --fault ...).
  // `listen` 0 picks a free port.
  McPeer(std::string transport, std::string frame, std::vector<std::string> extra = {}, int listen = 0)
      : log_(dir_.path() / "peer.log") {
    std::vector<std::string> args{"--" + transport, std::to_string(listen), "--frame", frame, "--log",
                                  log_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<PeerProcess>(args);
    const std::string first = proc_->read_line();
    if (first.rfind("PORT ", 0) != 0) throw std::runtime_error("peer: " + first);
    port = std::stoi(first.substr(5));
  }

  int port = 0;

  // The log lines so far: "CONN n", "REQ <hex>".
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::ifstream f(log_);
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (auto& l : log())
      if (l.rfind("REQ ", 0) == 0) out.push_back(l.substr(4));
    return out;
  }
  int connections() const {
    int n = 0;
    for (auto& l : log()) n += l.rfind("CONN ", 0) == 0;
    return n;
  }

  drivers::melsec::MelsecDeviceConfig device(std::string plc_type, std::string protocol,
                                             double timeout = 1.0) const {
    drivers::melsec::MelsecDeviceConfig c;
    c.name = "PLC";
    c.host = "127.0.0.1";
    c.port = port;
    c.plc_type = std::move(plc_type);
    c.protocol = std::move(protocol);
    c.timeout = timeout;
    c.reconnect_delay = 0.0;
    return c;
  }

 private:
  TempDir dir_;
  fs::path log_;
  std::unique_ptr<PeerProcess> proc_;
};

// A TCP port with nobody listening: bound, never listened on, for the
// life of the object.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no free port");
    port = ntohs(a.sin_port);
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port = 0;

 private:
  int fd_ = -1;
};

}  // namespace ox::test::melsec
