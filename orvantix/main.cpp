// Process entry. Until the start-up sequence is assembled this runs the event
// loop with the pieces that exist and stops cleanly on SIGINT/SIGTERM.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "orvantix/logging.hpp"

int main(int argc, char** argv) {
  int port = 8090;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a.rfind("--port=", 0) == 0) {
      port = std::atoi(a.c_str() + 7);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  ox::log::root().set_level(ox::log::INFO);
  ox::log::root().add_handler(std::make_shared<ox::log::ConsoleHandler>());
  auto& log = ox::log::get("orvantix.main");

  boost::asio::io_context loop;
  boost::asio::signal_set signals(loop, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { loop.stop(); });
  log.info("Orvantix Server {} (porta {})", OX_VERSION, port);
  loop.run();
  log.info("Orvantix Server parado");
  return 0;
}
