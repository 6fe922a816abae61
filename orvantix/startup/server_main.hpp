#pragma once
// The server's start-up sequence: configuration, logging, restore and reset
// handling, port test, file repair, the application, and the HTTP server run
// until it is told to stop. The return value is the process's exit status.
#include <string>
#include <vector>

namespace ox::startup::server_main {

inline constexpr int RESTART_CODE = 3;
inline constexpr int PORT_WAIT_TRIES = 60;
inline constexpr int PORT_WAIT_PAUSE_MS = 500;

// `args` are the command-line arguments after the program name. Returns 0
// after a normal stop, 1 when the port is taken, 2 for a bad command line, 3
// when a restart is wanted.
int main(const std::vector<std::string>& args);

}  // namespace ox::startup::server_main
