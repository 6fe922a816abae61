#include "tests/support/server_process.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace ox::test {

namespace fs = std::filesystem;

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void write_json(const fs::path& file, const nlohmann::ordered_json& value) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << value.dump(2);
}

fs::path built_executable() { return fs::path(OX_BINARY_DIR) / "bin" / "orvantix"; }

ServerProcess::ServerProcess() : ServerProcess(built_executable()) {}

ServerProcess::ServerProcess(const fs::path& executable) {
  fs::create_directories(root() / "bin");
  std::error_code ec;
  fs::create_hard_link(executable, root() / "bin" / "orvantix", ec);
  if (ec) fs::copy_file(executable, root() / "bin" / "orvantix");
  // The pages and client files of the build tree, linked, not copied.
  fs::path built_root = fs::path(OX_BINARY_DIR);
  for (const char* dir : {"orvantix/web", "studio", "view", "shared"}) {
    fs::path from = built_root / dir;
    if (!fs::is_directory(from, ec)) continue;
    fs::create_directories((root() / dir).parent_path());
    fs::copy(from, root() / dir, fs::copy_options::recursive | fs::copy_options::create_hard_links, ec);
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && running()) {
    stop(SIGKILL, std::chrono::seconds(5));
  }
}

void ServerProcess::start(const std::vector<std::string>& args, const std::string& stdin_rel) {
  // A process that has ended can be started again in the same root.
  if (pid_ > 0 && running()) throw std::runtime_error("already started");
  exit_code_ = -1;
  fs::path exe = root() / "bin" / "orvantix";
  fs::path out = root() / "output.txt";
  fs::path in = stdin_rel.empty() ? fs::path("/dev/null") : root() / stdin_rel;
  std::vector<std::string> argv_s;
  argv_s.push_back(exe.string());
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    int input = ::open(in.c_str(), O_RDONLY);
    if (input >= 0) ::dup2(input, 0);
    for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
    if (::chdir(root().c_str()) != 0) _exit(126);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  exit_code_ = -1;
}

int ServerProcess::start_listening(std::vector<std::string> extra_args,
                                   std::chrono::milliseconds limit) {
  port_ = free_port();
  std::vector<std::string> args = {"--port", std::to_string(port_)};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  start(args);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (port_accepts(port_)) return port_;
    if (!running()) {
      throw std::runtime_error("server exited with " + std::to_string(exit_code_) + ":\n" + output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("server did not listen in time:\n" + output());
}

void ServerProcess::set_env(std::string name, std::string value) {
  env_.emplace_back(std::move(name), std::move(value));
}

bool ServerProcess::running() {
  if (pid_ <= 0) return false;
  if (exit_code_ >= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return false;
}

int ServerProcess::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

int ServerProcess::stop(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return exit_code_;
  if (running()) ::kill(pid_, sig);
  int code = wait(limit);
  if (code < 0) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  return code;
}

std::string ServerProcess::output() const {
  try {
    return read_file(root() / "output.txt");
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace ox::test
