#include "orvantix/tags/udt.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace ox::tags {
namespace {

using json::parse;

// Runs `f` and returns the UdtError's message ("" when nothing was raised).
template <class F>
std::string udt_refusal(F&& f) {
  try {
    f();
  } catch (const UdtError& e) {
    return e.what();
  }
  return "";
}

TEST(UdtParams, BracesAreReplacedByValuesAndArithmetic) {
  const Json p = parse(R"({"Base": 100, "x": 3.0, "n": 5, "Texto": "abc", "Doze": "12", "Off": 10,
                           "Caminho": "Bombas/P_101", "Chave": "{Base}", "Vazio": ""})");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"{Base}", "100"},
      {"{ Base }", "100"},
      {"{x}", "3.0"},
      {"{x*1}", "3"},
      {"{n/2}", "2.5"},
      {"{n//2}", "2"},
      {"{n%3}", "2"},
      {"{-n//2}", "-3"},
      {"{-n%3}", "1"},
      {"{n%-3}", "-1"},
      {"{Base+0}", "100"},
      {"{(Base+2)*3}", "306"},
      {"{Base*-1}", "-100"},
      {"{Doze+1}", "13"},
      {"{Texto}", "abc"},
      {"{Vazio}", ""},
      {"{Chave}", "{Base}"},  // a value is not substituted again
      {"{2+3}", "{2+3}"},     // numbers only: untouched
      {"{Pasta/Tag}", "{Pasta/Tag}"},
      {"{Base +}", "{Base +}"},
      {"{max(Base, 1)}", "{max(Base, 1)}"},
      {"{}", "{}"},
      {"{  }", "{  }"},
      {"{{Base}}", "{100}"},
      {"{{Caminho}/Nivel}", "{Bombas/P_101/Nivel}"},
      {"M{n}_{Off}x", "M5_10x"},
      {"{Base\n+1}", "{Base\n+1}"},  // a line break outside parentheses
      {"{(Base\n+1)}", "101"},
  };
  for (const auto& c : cases) EXPECT_EQ(sub_text(c.in, p), c.out) << c.in;

  struct Bad {
    const char* in;
    const char* message;
  } bad[] = {
      {"{Base/0}", "conta inválida {Base/0}: divisão por zero"},
      {"{Base**2}", "conta inválida {Base**2}: conta inválida"},
      {"{Base<1}", "conta inválida {Base<1}: conta inválida"},
      {"{Base.x}", "conta inválida {Base.x}: conta inválida"},
      {"{Texto+1}", "conta inválida {Texto+1}: valor não é número: 'abc'"},
      {"{Vazio+1}", "conta inválida {Vazio+1}: valor não é número: ''"},
      {"{Base % 0.0}", "conta inválida {Base % 0.0}: divisão por zero"},
  };
  for (const auto& b : bad) EXPECT_EQ(udt_refusal([&] { sub_text(b.in, p); }), b.message) << b.in;

  // Contents too deep or too long for a member text are left as written.
  const std::string deep = "{" + std::string(5000, '(') + "Base" + std::string(5000, ')') + "}";
  EXPECT_EQ(sub_text(deep, p), deep);
  std::string chain = "{Base";
  for (int i = 0; i < 5000; ++i) chain += "+1";
  chain += "}";
  EXPECT_EQ(sub_text(chain, p), chain);
  EXPECT_EQ(sub_text("{" + std::string(150, '(') + "Base" + std::string(150, ')') + "}", p), "100");
}

TEST(UdtParams, AddressArithmetic) {
  const Json p = parse(R"({"Offset": 10, "Base": 100, "N": 4, "Conta": "10+5"})");
  struct Case {
    Json in;
    const char* out;
  } cases[] = {
      {"40001+{Offset}", "40011"},
      {"{Base}+0", "100"},
      {"7/2", "3.5"},
      {"6/2", "3"},
      {"10%3", "1"},
      {"(1+2)*3", "9"},
      {"2*-3", "-6"},
      {"DB1.DBW{N}", "DB1.DBW4"},
      {"1.5", "1.5"},
      {"-5", "-5"},
      {"5/0", "5/0"},
      {"2**3", "2**3"},
      {"400+010", "400+010"},
      {"{Conta}", "15"},
      {40001, "40001"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sub_address(c.in, p), c.out) << c.in;
  // Nested values: texts substituted, keys and other values untouched.
  EXPECT_EQ(sub_deep(parse(R"({"{N}": ["a{N}", 1, true, null]})"), p),
            parse(R"({"{N}": ["a4", 1, true, null]})"));
}

TEST(UdtParams, ParameterListsAndInstanceValues) {
  EXPECT_EQ(clean_params(Json()), Json::array());
  EXPECT_EQ(clean_params(parse(R"([{"name": " _a ", "type": "number", "default": "1,5"},
                                   {"name": "b", "type": "number", "default": "  "},
                                   {"name": "c", "default": 2.0}, {"name": "d", "type": "number", "default": true},
                                   {"name": "instancia"}])")),
            parse(R"([{"name": "_a", "type": "number", "default": 1.5, "description": ""},
                      {"name": "b", "type": "number", "default": "  ", "description": ""},
                      {"name": "c", "type": "text", "default": 2.0, "description": ""},
                      {"name": "d", "type": "number", "default": 1, "description": ""},
                      {"name": "instancia", "type": "text", "default": "", "description": ""}])"));
  struct Bad {
    const char* raw;
    const char* message;
  } bad[] = {
      {R"("abc")", "parâmetro deve ser um objeto"},
      {R"({"a": 1})", "parâmetro deve ser um objeto"},
      {R"([{"name": "1abc"}])",
       "nome de parâmetro inválido: '1abc' (letras, números e _, começando com letra)"},
      {R"([{"name": 12}])",
       "nome de parâmetro inválido: '12' (letras, números e _, começando com letra)"},
      {R"([{"name": "a-b"}])",
       "nome de parâmetro inválido: 'a-b' (letras, números e _, começando com letra)"},
      {R"([{"name": "Caminho"}])",
       "Caminho é reservado (Instancia = nome da instância, Caminho = caminho dela)"},
      {R"([{"name": "Vazao"}, {"name": "VAZAO"}])", "parâmetro repetido: VAZAO"},
      {R"([{"name": "a", "type": "Number"}])",
       "a: tipo inválido 'Number' (use text, number, device)"},
      {R"([{"name": "a", "type": "number", "default": "1.234,5"}])",
       "a: valor padrão não é número: '1.234,5'"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(udt_refusal([&] { clean_params(parse(b.raw)); }), b.message) << b.raw;

  const Json udt = parse(R"({"params": [{"name": "N", "type": "number", "default": "007"},
                                        {"name": "T", "type": "text", "default": "x"},
                                        {"name": "B", "type": "number", "default": ""}]})");
  EXPECT_EQ(resolve_params(udt, parse(R"({"N": " ", "T": null, "Z": 1})"), "M1"),
            parse(R"({"N": 7, "T": "x", "B": "", "Instancia": "M1", "Caminho": "M1"})"));
  EXPECT_EQ(resolve_params(udt, parse(R"({"N": "1,5"})"), "M1", "[default]A/M1")["Caminho"],
            "[default]A/M1");
  EXPECT_EQ(udt_refusal([&] { resolve_params(udt, parse(R"({"N": "dez"})"), "M1"); }),
            "N: valor não é número: 'dez'");
}

TEST(UdtDefinitions, ValidationRefusesWithTheFirstFault) {
  const Json ok = clean_udt(parse(R"({"name": " Motor ", "extra": 1, "members": [
      {"name": " /Pasta/Vel/ ", "path": "x", "address": "  ", "var_type": 0, "datatype": "Int"},
      {"name": "Sub", "kind": "udt", "udt": " Valvula ", "params": {"A": null, "B": 2}, "x": 1}]})"));
  EXPECT_EQ(ok, parse(R"({"name": "Motor", "description": "", "params": [], "members": [
      {"name": "Pasta/Vel", "datatype": "Int", "kind": "memory"},
      {"name": "Sub", "kind": "udt", "udt": "Valvula", "params": {"A": "", "B": 2}}]})"));
  struct Bad {
    const char* raw;
    const char* message;
  } bad[] = {
      {"[]", "UDT deve ser um objeto"},
      {R"({"name": "a.b"})",
       "nome de UDT inválido: 'a.b' (letras, números, _ e -, começando com letra, até 40)"},
      {R"({"name": "U", "members": [1]})", "membro deve ser um objeto"},
      {R"({"name": "U", "members": [{"name": "a//b"}]})",
       "nome de membro inválido: 'a//b' (letras, números, _ - . espaço e / para pastas)"},
      {R"({"name": "U", "members": [{"name": "a", "kind": "udt", "udt": "  "}]})",
       "a: escolha o UDT do membro"},
      {R"({"name": "U", "members": [{"name": "a", "kind": "Memory"}]})",
       "a: tipo de membro inválido 'Memory'"},
      {R"({"name": "U", "members": [{"name": "Temp"}, {"name": "TEMP"}]})",
       "membro repetido: TEMP"},
      {R"({"name": "U", "members": [{"name": "A/B"}, {"name": "a"}]})",
       "a: um membro não pode ser pasta de outro"},
      {R"({"name": "U", "members": [{"name": "A"}, {"name": "a/x"}]})",
       "a/x: um membro não pode ser pasta de outro"},
      {R"({"name": "U", "params": [{"name": "b"}], "members": [{"name": "m", "kind": "device",
          "source": {"device": "{B}", "variable": "{A}_{Instancia}"}, "address": "{ B }+{b*2}"}]})",
       "m: parâmetro não existe: A, B"},
      {R"({"name": "U", "members": [{"name": "n", "kind": "udt", "udt": "V", "params": {"p": "{Q}"}},
                                    {"name": "n"}]})",
       "membro repetido: n"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(udt_refusal([&] { clean_udt(parse(b.raw)); }), b.message) << b.raw;
}

TEST(UdtExpansion, MembersOfNestedTypesGetTheirPathsAndParameters) {
  Json table = Json::object();
  for (
      const char* raw : {
          R"({"name": "Motor", "params": [{"name": "Dev"}, {"name": "Base", "type": "number", "default": 40001}],
               "members": [
                 {"name": "Vel", "kind": "device", "datatype": "Float", "address": "{Base}+1",
                  "source": {"device": "{Dev}", "variable": "{Instancia}_Vel"}, "writable": 0,
                  "alarms": [{"name": "alto {Instancia}"}], "eng_unit": "rpm"},
                 {"name": "Nota", "value": "{Caminho}", "alarms": []},
                 {"name": "Motores/M1", "kind": "udt", "udt": "Valvula", "params": {"Off": "{Base}+2", "X": 1}}]})",
          R"({"name": "Valvula", "params": [{"name": "Off", "type": "number", "default": 9}],
               "members": [{"name": "A", "value": "{Off}"}, {"name": "B", "value": "{Caminho}|{Instancia}"}]})"}) {
    Json d = clean_udt(parse(raw));
    table[d["name"].get<std::string>()] = d;
  }
  auto entries = expand(table, "Motor", parse(R"({"Dev": "CLP1"})"), "P1", "[default]Area/P1");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].member, "Vel");
  EXPECT_EQ(entries[0].def, parse(R"({"kind": "device", "datatype": "Float",
      "source": {"device": "CLP1", "variable": "P1_Vel"}, "writable": 0, "eng_unit": "rpm",
      "alarms": [{"name": "alto P1"}]})"));
  EXPECT_EQ(entries[0].var,
            parse(R"({"device": "CLP1", "name": "P1_Vel", "address": "40002", "var_type": "",
                                      "writable": true, "datatype": "Float"})"));
  EXPECT_EQ(entries[1].def, parse(R"({"value": "[default]Area/P1", "kind": "memory"})"));
  EXPECT_TRUE(entries[1].var.is_null());
  EXPECT_EQ(entries[2].member, "Motores/M1/A");
  EXPECT_EQ(entries[2].def["value"], "40003");
  EXPECT_EQ(entries[3].def["value"], "[default]Area/P1/Motores/M1|M1");

  struct Bad {
    const char* udt;
    Json given;
    const char* message;
  } bad[] = {
      {"Nada", Json(), "UDT não existe: Nada"},
      {"Motor", parse(R"({"Base": "x"})"), "Base: valor não é número: 'x'"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(udt_refusal([&] { expand(table, b.udt, b.given, "P1"); }), b.message);

  // A chain of nine types expands; a tenth level is refused, as is a loop.
  Json chain = Json::object();
  for (int i = 0; i < 10; ++i) {
    Json members =
        i < 9
            ? Json::array({{{"name", "n"}, {"kind", "udt"}, {"udt", "U" + std::to_string(i + 1)}}})
            : Json::array({{{"name", "leaf"}}});
    chain["U" + std::to_string(i)] = {
        {"name", "U" + std::to_string(i)}, {"params", Json::array()}, {"members", members}};
  }
  EXPECT_EQ(udt_refusal([&] { expand(chain, "U0", Json(), "I"); }),
            "UDT dentro dele mesmo: U0 > U1 > U2 > U3 > U4 > U5 > U6 > U7 > U8 > U9");
  EXPECT_EQ(expand(chain, "U1", Json(), "I").size(), 1u);
  chain["U9"]["members"] = Json::array({{{"name", "n"}, {"kind", "udt"}, {"udt", "U8"}}});
  EXPECT_EQ(udt_refusal([&] { expand(chain, "U8", Json(), "I"); }),
            "UDT dentro dele mesmo: U8 > U9 > U8");
  EXPECT_TRUE(uses_udt(chain, "U0", "U9"));
  EXPECT_TRUE(uses_udt(chain, "U8", "U8"));
  EXPECT_FALSE(uses_udt(chain, "U8", "U0"));
  EXPECT_FALSE(uses_udt(chain, "Nada", "U0"));
}

// A UDT table from "type -> types of its UDT members"; each type also gets a
// plain member, which must never be followed.
Json udt_table_of(std::initializer_list<std::pair<std::string, std::vector<std::string>>> types) {
  Json table = Json::object();
  for (const auto& [name, inner] : types) {
    Json members = Json::array({{{"name", "valor"}, {"kind", "memory"}, {"udt", "Plano"}}});
    for (std::size_t i = 0; i < inner.size(); ++i)
      members.push_back({{"name", "m" + std::to_string(i)}, {"kind", "udt"}, {"udt", inner[i]}});
    table[name] = {{"name", name}, {"params", Json::array()}, {"members", std::move(members)}};
  }
  return table;
}

// Levels N0 .. N<depth-1>, each with ten members of the next level's type:
// every type is shared by every route above it.
Json shared_udt_levels(int depth) {
  Json table = Json::object();
  for (int level = 0; level < depth; ++level) {
    const std::string name = "N" + std::to_string(level);
    Json members = Json::array();
    if (level + 1 < depth)
      for (int i = 0; i < 10; ++i)
        members.push_back({{"name", "m" + std::to_string(i)},
                           {"kind", "udt"},
                           {"udt", "N" + std::to_string(level + 1)}});
    table[name] = {{"name", name}, {"params", Json::array()}, {"members", std::move(members)}};
  }
  return table;
}

TEST(UdtUses, TargetFoundAtAnyDepthAndLoopsEnd) {
  const Json self = udt_table_of({{"A", {"A"}}});
  const Json loop = udt_table_of({{"A", {"B"}}, {"B", {"C"}}, {"C", {"A"}}, {"D", {}}});
  const Json diamond = udt_table_of({{"A", {"B", "C"}}, {"B", {"D"}}, {"C", {"D"}}, {"D", {}}});
  const Json loop_beside = udt_table_of({{"A", {"B", "D"}}, {"B", {"A"}}, {"D", {"E"}}, {"E", {}}});
  const Json dangling = udt_table_of({{"A", {"Sumido", "B"}}, {"B", {"Externo"}}});
  const Json plain_only = udt_table_of({{"A", {}}, {"Plano", {}}});
  const Json shared = shared_udt_levels(40);
  struct Case {
    const char* what;
    const Json& table;
    const char* name;
    const char* target;
    bool uses;
  } cases[] = {
      {"self reference", self, "A", "A", true},
      {"loop back to the start", loop, "A", "A", true},
      {"loop, from inside it", loop, "B", "A", true},
      {"loop, target outside it", loop, "A", "D", false},
      {"loop, target only reaches it", loop, "D", "A", false},
      {"diamond, shared bottom", diamond, "A", "D", true},
      {"diamond, sibling", diamond, "B", "C", false},
      {"diamond, upwards", diamond, "D", "A", false},
      {"loop beside the route to the target", loop_beside, "A", "E", true},
      {"loop beside, target absent", loop_beside, "A", "X", false},
      {"target named but not defined", dangling, "A", "Externo", true},
      {"undefined member type leads nowhere", dangling, "A", "Nada", false},
      {"undefined start", dangling, "Nada", "A", false},
      {"plain members are not followed", plain_only, "A", "Plano", false},
      {"shared levels, target at the bottom", shared, "N0", "N39", true},
      {"shared levels, target in the middle", shared, "N3", "N20", true},
      {"shared levels, target absent", shared, "N0", "Nenhum", false},
      {"shared levels, target above", shared, "N10", "N2", false},
      {"shared levels, bottom uses nothing", shared, "N39", "N39", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(uses_udt(c.table, c.name, c.target), c.uses) << c.what;
}

TEST(UdtOverrides, DiffAndApplyAgree) {
  const Json base =
      parse(R"({"kind": "memory", "eng_unit": "°C", "description": "d", "writable": true,
                              "value": 1, "history": {"a": 1, "b": 2}, "name": "x"})");
  const Json changed =
      parse(R"({"writable": 1, "kind": "memory", "eng_unit": "K", "deadband": 0, "value": 9,
                                 "history": {"b": 2, "a": 3}, "name": "y"})");
  const Json ov = diff(base, changed);
  EXPECT_EQ(
      ov,
      parse(
          R"({"deadband": 0, "eng_unit": "K", "description": null, "history": {"b": 2, "a": 3}})"));
  EXPECT_EQ(diff(base, base), Json::object());
  const Json applied = apply_override(base, ov);
  EXPECT_EQ(applied, parse(R"({"kind": "memory", "eng_unit": "K", "writable": true, "value": 1,
                               "history": {"b": 2, "a": 3}, "name": "x", "deadband": 0})"));
  EXPECT_EQ(apply_override(base, parse(R"({"foo": 1, "alarms": null})")), base);

  struct Case {
    const char* driver;
    const char* spec;
    const char* out;
  } cases[] = {
      {"modbus_rtu",
       R"({"name": "Nivel", "address": "40001", "var_type": "", "writable": true, "datatype": "Float"})",
       R"({"name": "Nivel", "address": "40001", "writable": true, "data_type": "float32"})"},
      {"s7", R"({"name": "a", "address": "DB1", "var_type": "DInt", "datatype": "Int"})",
       R"({"name": "a", "address": "DB1", "writable": false, "s7_type": "DInt"})"},
      {"melsec", R"({"name": "a", "address": "D1", "datatype": "String"})",
       R"({"name": "a", "address": "D1", "writable": false, "mc_type": "String"})"},
      {"opcua", R"({"name": "a", "address": "ns=2;s=T", "var_type": "", "datatype": "Float"})",
       R"({"name": "a", "node_id": "ns=2;s=T", "writable": false, "datatype": "Float"})"},
      {"mqtt", R"({"name": "a", "address": "t/1", "datatype": ""})",
       R"({"name": "a", "topic": "t/1", "writable": false})"},
      {"modbus_tcp", R"({"name": "a", "address": "1", "datatype": "float"})",
       R"({"name": "a", "address": "1", "writable": false})"},
      {"simulator", R"({"name": "a", "address": "1"})", "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(variable_def(c.driver, parse(c.spec)), parse(c.out)) << c.driver;
}

}  // namespace
}  // namespace ox::tags
