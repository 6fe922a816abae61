#include "orvantix/startup/cli.hpp"

#include <gtest/gtest.h>

namespace {

using ox::startup::cli::parse;

TEST(CliTest, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> config;
    std::optional<long long> port;
    bool open;
    bool reinicio;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, false, false},
      {{"--port", "8080"}, std::nullopt, 8080, false, false},
      {{"--port=8081", "--open"}, std::nullopt, 8081, true, false},
      {{"--po", "0"}, std::nullopt, 0, false, false},
      {{"--c", "x.json", "--rein"}, "x.json", std::nullopt, false, true},
      {{"--config=", "--o"}, "", std::nullopt, true, false},
      {{"--port", "-5"}, std::nullopt, -5, false, false},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_FALSE(r.exit_code.has_value()) << r.err;
    EXPECT_EQ(r.options.config, c.config);
    EXPECT_EQ(r.options.port, c.port);
    EXPECT_EQ(r.options.open, c.open);
    EXPECT_EQ(r.options.reinicio, c.reinicio);
  }
}

TEST(CliTest, BadCommandLinesEndWithStatusTwoAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--port", "abc"}, "orvantix: error: argument --port: invalid int value: 'abc'\n"},
      {{"--port"}, "orvantix: error: argument --port: expected one argument\n"},
      {{"--bogus"}, "orvantix: error: unrecognized arguments: --bogus\n"},
      {{"extra", "--open"}, "orvantix: error: unrecognized arguments: extra\n"},
      {{"--open=1"}, "orvantix: error: argument --open: ignored explicit argument '1'\n"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_EQ(r.exit_code, 2) << c.args.front();
    EXPECT_EQ(r.err, ox::startup::cli::usage() + c.error);
  }
}

TEST(CliTest, HelpListsTheFourOptionTextsAndEndsWithZero) {
  for (const char* flag : {"-h", "--help", "--he"}) {
    auto r = parse({"--port", "1", flag});
    ASSERT_EQ(r.exit_code, 0) << flag;
    for (const char* text : {"arquivo de configuração (padrão: config/server.json)",
                             "porta HTTP (sobrepõe a configuração)",
                             "abre a página do Orvantix no navegador",
                             "reinício automático (espera a porta liberar)"}) {
      EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
  }
}

}  // namespace
