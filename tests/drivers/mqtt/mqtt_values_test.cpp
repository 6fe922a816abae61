// Values from message texts: scalars by datatype, fields of JSON messages
// with the reasons for refusal, and the texts published by writes.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "drivers/mqtt/driver.hpp"

namespace ox::drivers::mqtt {
namespace {

std::string refused_why(std::string_view payload, const JsonPath& path, std::string_view dt) {
  try {
    extract(payload, path, dt);
  } catch (const ValueRefused& e) {
    return e.what();
  }
  return "<accepted>";
}

TEST(MqttValues, Scalars) {
  struct Case {
    std::string text;
    std::string datatype;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"12,5", "Float", 12.5},        {"12,5", "Int", std::int64_t{12}},
      {"-0,9", "Int", std::int64_t{0}}, {"1e3", "Int", std::int64_t{1000}},
      {"Ligado", "Bool", true},        {"NÃO", "Bool", false},
      {"2", "Bool", true},             {"0.0", "Bool", false},
      {"0,5", "Bool", true},           {"True", "Float", true},
      {"true", "Int", true},           {" {\"a\":1} ", "String", std::string("{\"a\":1}")},
      {"\"a\\\"b\"", "String", std::string("a\"b")}, {"\"a", "String", std::string("\"a")},
      {"", "String", std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " as " + c.datatype);
    EXPECT_EQ(parse_scalar(c.text, c.datatype), c.expected);
  }
  EXPECT_TRUE(std::isinf(std::get<double>(parse_scalar("inf", "Float"))));
}

TEST(MqttValues, ScalarRefusals) {
  const std::string long_text(100, 'x');
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"abc", "Bool", "valor booleano inválido: 'abc'"},
      {"{\"a\":1}", "Float", "a mensagem é um JSON: informe o campo JSON na variável"},
      {"", "Float", "valor numérico inválido: ''"},
      {"inf", "Int", "valor numérico inválido: 'inf'"},
      {"1.234,5", "Float", "valor numérico inválido: '1.234,5'"},
      {long_text, "Int", "valor numérico inválido: '" + std::string(40, 'x') + "'"},
  };
  for (const auto& [in, dt, why] : cases) EXPECT_EQ(refused_why(in, {}, dt), why) << in;
}

TEST(MqttValues, JsonFields) {
  const std::string doc = R"({"dados":{"leituras":[{"v":3}]},"a":null,"0":5,"s":"7,5"})";
  EXPECT_EQ(extract(doc, {"dados", "leituras", 0L, "v"}, "Float"), Value(std::int64_t{3}));
  EXPECT_EQ(extract(doc, {"s"}, "Float"), Value(7.5));
  EXPECT_EQ(extract(doc, {"s"}, "String"), Value(std::string("7,5")));
  EXPECT_EQ(extract("[5]", {0L}, "Int"), Value(std::int64_t{5}));
  EXPECT_EQ(extract(R"({"v":3.7})", {"v"}, "Int"), Value(3.7));
  EXPECT_EQ(extract(R"({"v":true})", {"v"}, "Float"), Value(true));
  EXPECT_EQ(extract(R"({"v":1,"v":2})", {"v"}, "Int"), Value(std::int64_t{2}));
  const std::vector<std::pair<JsonPath, std::string>> bad = {
      {{"dados", "leituras", 1L, "v"}, "posição dados.leituras[1] não existe no JSON"},
      {{"dados", "x"}, "campo dados.x não existe no JSON"},
      {{"dados"}, "dados é um objeto/lista JSON, não um valor"},
      {{"a"}, "a é null no JSON"},
      {{0L}, "posição [0] não existe no JSON"},
  };
  for (const auto& [path, why] : bad) EXPECT_EQ(refused_why(doc, path, "Float"), why) << why;
  EXPECT_EQ(refused_why("não é json", {"a"}, "Float"), "a mensagem não é um JSON válido");
  EXPECT_TRUE(std::isnan(std::get<double>(extract(R"({"n":NaN})", {"n"}, "Float"))));
  EXPECT_EQ(extract(R"({"n":-Infinity})", {"n"}, "Float"), Value(-INFINITY));
  // A message nested beyond reason is refused, not followed down.
  const std::string deep = std::string(100000, '[') + "1" + std::string(100000, ']');
  EXPECT_EQ(refused_why(deep, {0L}, "Int"), "a mensagem não é um JSON válido");
}

TEST(MqttValues, WritePayloads) {
  struct Case {
    Value value;
    std::string datatype;
    std::string payload;
  };
  const std::vector<Case> cases = {
      // A text written to a boolean is read by its words, not by being non-empty.
      {std::string("false"), "Bool", "false"}, {std::string("desligado"), "Bool", "false"},
      {std::string("true"), "Bool", "true"},   {true, "Bool", "true"},
      {std::int64_t{42}, "Int", "42"},         {2.5, "Float", "2.5"},
      {std::string("abc"), "String", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_payload(c.value, c.datatype), c.payload) << c.payload;
  EXPECT_THROW(write_payload(std::string("talvez"), "Bool"), ValueRefused);
}

}  // namespace
}  // namespace ox::drivers::mqtt
