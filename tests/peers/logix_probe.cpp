// Our Logix client from the command line, for reviewers and for captures of
// its traffic: connects along a connection path and prints JSON lines.
//   logix_probe --path 127.0.0.1:44818/0 [--timeout 3] [--no-programs] info
//   logix_probe --path ... read NAME [NAME ...] [--repeat N]
//   logix_probe --path ... write NAME JSON_VALUE
// Exit status: 0 done, 1 the connection failed (its error chain on stderr),
// 2 bad arguments.
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drivers/ethernetip/fast_logix.hpp"
#include "orvantix/async/loop_run.hpp"

namespace {

using namespace ox::drivers::ethernetip;

struct ProbeArgs {
  std::string path;
  double timeout = 3.0;
  bool programs = true;
  int repeat = 1;
  std::vector<std::string> words;
};

Json probe_result(const TagResult& r) {
  Json out = Json::object();
  out["tag"] = r.tag;
  out["type"] = r.type;
  if (r.error)
    out["error"] = *r.error;
  else
    out["value"] = r.value;
  return out;
}

ox::asio::awaitable<void> probe(const ProbeArgs& a, int& status) {
  FastLogix c(co_await ox::asio::this_coro::executor, a.path, true, a.programs);
  c.io_timeout = a.timeout;
  try {
    if (!co_await c.connect_plc()) {
      std::cerr << "the controller did not register the session\n";
      status = 1;
      co_return;
    }
    const std::string& cmd = a.words.front();
    if (cmd == "info") {
      Json out = c.controller_info();
      out["connection_size"] = c.connection_size();
      Json tags = Json::object();
      for (const TagDef& t : c.loaded_tags()->tags()) tags[t.name] = to_json(t);
      out["tags"] = std::move(tags);
      std::cout << out.dump(2) << "\n";
    } else if (cmd == "read") {
      const std::vector<std::string> names(a.words.begin() + 1, a.words.end());
      for (int i = 0; i < a.repeat; ++i)
        for (const auto& r : co_await c.read_tags(names)) std::cout << probe_result(r).dump() << "\n";
    } else if (cmd == "write" && a.words.size() == 3) {
      const TagResult r = co_await c.write_tag_value(a.words[1], Json::parse(a.words[2]));
      std::cout << probe_result(r).dump() << "\n";
    } else {
      std::cerr << "unknown command\n";
      status = 2;
    }
    co_await c.disconnect_plc();
  } catch (const CipError& e) {
    for (auto l = e.chain(); l; l = l->cause) std::cerr << l->kind << ": " << l->text << "\n";
    status = 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ProbeArgs a;
  for (int i = 1; i < argc; ++i) {
    const std::string w = argv[i];
    if (w == "--path" && i + 1 < argc) {
      a.path = argv[++i];
    } else if (w == "--timeout" && i + 1 < argc) {
      a.timeout = std::atof(argv[++i]);
    } else if (w == "--repeat" && i + 1 < argc) {
      a.repeat = std::max(1, std::atoi(argv[++i]));
    } else if (w == "--no-programs") {
      a.programs = false;
    } else {
      a.words.push_back(w);
    }
  }
  if (a.path.empty() || a.words.empty()) {
    std::cerr << "usage: logix_probe --path HOST:PORT[/ROUTE] [--timeout S] [--no-programs] "
                 "info | read NAME... [--repeat N] | write NAME JSON\n";
    return 2;
  }
  boost::asio::io_context loop;
  int status = 0;
  try {
    ox::run_to_end(loop, probe(a, status), std::chrono::seconds(5));
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return status;
}
