#include "orvantix/startup/cli.hpp"

#include <charconv>

#include <fmt/format.h>

namespace ox::startup::cli {

namespace {

struct Spec {
  const char* name;
  const char* metavar;  // nullptr for a flag
  const char* help;
};

constexpr Spec kSpecs[] = {
    {"--config", "CONFIG", "arquivo de configuração (padrão: config/server.json)"},
    {"--port", "PORT", "porta HTTP (sobrepõe a configuração)"},
    {"--open", nullptr, "abre a página do Orvantix no navegador"},
    {"--reinicio", nullptr, "reinício automático (espera a porta liberar)"},
};

ParseResult fail(std::string message) {
  ParseResult r;
  r.exit_code = 2;
  r.err = usage() + fmt::format("orvantix: error: {}\n", message);
  return r;
}

bool parse_int(const std::string& text, long long& out) {
  // Integers as the reference parser takes them: optional sign, surrounding
  // white space and underscores between digits are not accepted here.
  std::string_view s = text;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string usage() {
  return "usage: orvantix [-h] [--config CONFIG] [--port PORT] [--open] [--reinicio]\n";
}

std::string help() {
  std::string h = usage();
  h += "\nOrvantix\n\noptions:\n";
  h += "  -h, --help       show this help message and exit\n";
  for (const auto& s : kSpecs) {
    std::string left = s.metavar ? fmt::format("{} {}", s.name, s.metavar) : s.name;
    h += fmt::format("  {:<15}  {}\n", left, s.help);
  }
  return h;
}

ParseResult parse(const std::vector<std::string>& args) {
  ParseResult r;
  std::vector<std::string> unknown;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || (a.size() > 2 && std::string_view("--help").starts_with(a))) {
      ParseResult h;
      h.exit_code = 0;
      h.out = help();
      return h;
    }
    if (a.size() < 3 || a[0] != '-' || a[1] != '-') {
      unknown.push_back(a);
      continue;
    }
    std::string name = a;
    std::optional<std::string> inline_value;
    if (auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      inline_value = a.substr(eq + 1);
    }
    std::vector<const Spec*> matches;
    for (const auto& s : kSpecs) {
      if (name == s.name) {
        matches.assign(1, &s);
        break;
      }
      if (std::string_view(s.name).starts_with(name)) matches.push_back(&s);
    }
    if (matches.empty()) {
      unknown.push_back(a);
      continue;
    }
    if (matches.size() > 1) {
      std::string names;
      for (const Spec* m : matches) names += (names.empty() ? "" : ", ") + std::string(m->name);
      return fail(fmt::format("ambiguous option: {} could match {}", name, names));
    }
    const Spec& s = *matches.front();
    if (!s.metavar) {
      if (inline_value) {
        return fail(fmt::format("argument {}: ignored explicit argument '{}'", s.name, *inline_value));
      }
      if (std::string_view(s.name) == "--open") r.options.open = true;
      if (std::string_view(s.name) == "--reinicio") r.options.reinicio = true;
      continue;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else {
      if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-' &&
                                   !(args[i + 1].size() > 1 && std::isdigit(static_cast<unsigned char>(args[i + 1][1]))))) {
        return fail(fmt::format("argument {}: expected one argument", s.name));
      }
      value = args[++i];
    }
    if (std::string_view(s.name) == "--config") {
      r.options.config = value;
    } else {
      long long port = 0;
      if (!parse_int(value, port)) {
        return fail(fmt::format("argument --port: invalid int value: '{}'", value));
      }
      r.options.port = port;
    }
  }
  if (!unknown.empty()) {
    std::string joined;
    for (const auto& u : unknown) joined += (joined.empty() ? "" : " ") + u;
    return fail(fmt::format("unrecognized arguments: {}", joined));
  }
  return r;
}

}  // namespace ox::startup::cli
