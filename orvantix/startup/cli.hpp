#pragma once
// The server's command line: long options that may be shortened to any
// unique prefix, "--opt value" or "--opt=value", -h/--help with the usage and
// help texts. A bad command line is reported with the usage and status 2.
#include <optional>
#include <string>
#include <vector>

namespace ox::startup::cli {

struct Options {
  std::optional<std::string> config;
  std::optional<long long> port;
  bool open = false;
  bool reinicio = false;
};

struct ParseResult {
  Options options;
  // Set when the process must end now: 0 after help, 2 after an error.
  std::optional<int> exit_code;
  std::string out;  // text for standard output (help)
  std::string err;  // text for standard error (usage and error)
};

// `args` excludes the program name.
ParseResult parse(const std::vector<std::string>& args);

std::string usage();
std::string help();

}  // namespace ox::startup::cli
