#pragma once
// The OPC UA server child process: the same executable, started by the OPC
// UA server supervisor, talking to it over a loopback connection.
#include <cstdint>
#include <string>

namespace ox::opcua_server {

// Connects to the supervisor at 127.0.0.1:`port`, introduces itself with
// `token` and serves until the supervisor's work with it ends.
void main(int port, const std::string& token);

}  // namespace ox::opcua_server
