// Process entry: one executable, three roles chosen from the command line.
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "orvantix/logging/logging.hpp"
#include "orvantix/opcua_server/child.hpp"
#include "orvantix/startup/selftest.hpp"
#include "orvantix/startup/server_main.hpp"
#include "orvantix/base/text.hpp"

namespace {

int run_child(const std::vector<std::string>& args) {
  if (args.size() < 3) throw std::invalid_argument("porta IPC ausente");
  std::size_t used = 0;
  int port = std::stoi(args[2], &used, 10);
  if (used != args[2].size()) throw std::invalid_argument("porta IPC inválida: " + args[2]);
  std::string line;
  std::getline(std::cin, line);
  ox::opcua_server::main(port, ox::text::strip(line));
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "-m" && args[1] == "orvantix.opcua_child") {
    return run_child(args);
  }
  if (!args.empty() && args[0] == "--selftest") {
    std::string report;
    int status = ox::startup::selftest::run(report);
    std::fputs(report.c_str(), stdout);
    return status;
  }
  return ox::startup::server_main::main(args);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must not kill the process through a write.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", ox::log::Logger::describe(e).c_str());
    return 1;
  }
}
