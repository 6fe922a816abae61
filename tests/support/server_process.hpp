#pragma once
// Runs the real `orvantix` executable from a temporary installation root
// ($ROOT/bin/orvantix), so end-to-end tests see what an operator sees.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tests/support/temp_dir.hpp"

namespace ox::test {

// Writes `value` (indent 2) to `file`, making its folders: the files a test
// lays out in an installation root before it starts the server.
void write_json(const std::filesystem::path& file, const nlohmann::ordered_json& value);

// A loopback TCP port that was free a moment ago (bound to port 0, closed).
int free_port();

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_accepts(int port);

// The built executable (OX_BINARY_DIR/bin/orvantix).
std::filesystem::path built_executable();

class ServerProcess {
 public:
  // Lays out a fresh root: hard-links (or copies) the executable into
  // root/bin/orvantix. Files the test wants in place (config/, data/) can be
  // written through root() before start().
  ServerProcess();
  // The same with another build of the executable (a sanitizer build).
  explicit ServerProcess(const std::filesystem::path& executable);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  const TempDir& dir() const { return dir_; }

  // Starts the executable with `args`; stdout and stderr go to
  // root/output.txt, standard input comes from the file `stdin_rel` under the
  // root (empty: /dev/null). Does not wait.
  void start(const std::vector<std::string>& args, const std::string& stdin_rel = {});
  // Starts with --port <free port> and waits until the port accepts.
  // Returns the port; throws when the process exits or times out first.
  int start_listening(std::vector<std::string> extra_args = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

  // An environment variable for the next start (added to this process's).
  void set_env(std::string name, std::string value);

  bool running();
  // Sends `signal` and waits for the exit; returns the exit code
  // (128 + signal number when killed by a signal), -1 on time-out.
  int stop(int signal = 15, std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Waits for an exit without signalling; -1 on time-out.
  int wait(std::chrono::milliseconds limit);
  // Everything the process wrote to stdout and stderr so far.
  std::string output() const;
  int port() const { return port_; }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> env_;
  int pid_ = -1;
  int exit_code_ = -1;
  int port_ = 0;
};

}  // namespace ox::test
