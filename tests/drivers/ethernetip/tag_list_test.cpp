#include "drivers/ethernetip/tag_list.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ox::drivers::ethernetip {
namespace {

std::shared_ptr<StructDef> string_type(std::string name, std::uint32_t capacity) {
  auto s = std::make_shared<StructDef>();
  s->name = std::move(name);
  s->size = 4 + capacity;
  s->members = {MemberDef{"LEN", "DINT", types::DINT, nullptr, 0, 0, -1, false},
                MemberDef{"DATA", "SINT", types::SINT, nullptr, capacity, 4, -1, false}};
  s->attributes = {"LEN", "DATA"};
  s->string = capacity;
  return s;
}

TagDef atomic_tag(std::string name, std::uint16_t code, std::vector<std::uint32_t> dims = {},
                  std::string access = "Read/Write") {
  TagDef t;
  t.name = std::move(name);
  t.type_code = code;
  t.data_type_name = std::string(atomic_name(code));
  t.dim = static_cast<int>(dims.size());
  for (std::size_t i = 0; i < dims.size(); ++i) t.dimensions[i] = dims[i];
  t.external_access = std::move(access);
  return t;
}

TagDef struct_tag(std::string name, std::shared_ptr<const StructDef> s, std::vector<std::uint32_t> dims = {},
                  std::string access = "Read/Write") {
  TagDef t;
  t.name = std::move(name);
  t.structure = s;
  t.data_type_name = s->name;
  t.dim = static_cast<int>(dims.size());
  for (std::size_t i = 0; i < dims.size(); ++i) t.dimensions[i] = dims[i];
  t.external_access = std::move(access);
  return t;
}

// A small controller: atomics, arrays, strings and structures of both scopes.
TagList sample_list() {
  auto receita = std::make_shared<StructDef>();
  receita->name = "Receita";
  receita->members = {MemberDef{"Passos", "DINT", types::DINT, nullptr, 8, 0, -1, false},
                      MemberDef{"ZZZZZZZZZZReceita1", "SINT", types::SINT, nullptr, 0, 32, -1, true},
                      MemberDef{"Ativa", "BOOL", types::BOOL, nullptr, 0, 32, 0, false}};
  receita->attributes = {"Passos", "Ativa"};
  auto tanque = std::make_shared<StructDef>();
  tanque->name = "Tanque";
  tanque->members = {MemberDef{"Nivel", "REAL", types::REAL, nullptr, 0, 0, -1, false},
                     MemberDef{"Receita", "Receita", 0, receita, 0, 4, -1, false}};
  tanque->attributes = {"Nivel", "Receita"};

  TagList l;
  l.add(atomic_tag("Contador", types::DINT));
  l.add(atomic_tag("Temperaturas", types::REAL, {10}));
  l.add(atomic_tag("Matriz", types::DINT, {4, 5}));
  l.add(struct_tag("Receita", receita));
  l.add(struct_tag("Tanques", tanque, {3}));
  l.add(struct_tag("Tanque1", tanque, {}, "Read Only"));
  l.add(struct_tag("Mensagem", string_type("STRING", 82)));
  l.add(struct_tag("Curta", string_type("Texto20", 20)));
  l.add(atomic_tag("Program:MainProgram.Passo", types::DINT));
  return l;
}

std::string dims_text(const std::vector<std::uint32_t>& d) { return nlohmann::json(d).dump(); }

TEST(EipTagPaths, SplitAndStrip) {
  const std::tuple<const char*, const char*, std::vector<std::string>> cases[] = {
      {"Program:MainProgram.Tanque.Nivel", "Program:MainProgram.Tanque", {"Nivel"}},
      {"Program:MainProgram", "Program:MainProgram", {}},
      {"Tanques[2].Nivel.5", "Tanques[2]", {"Nivel", "5"}},
      {"Matriz[1,2]", "Matriz[1,2]", {}},
      {"", "", {}},
  };
  for (const auto& [path, base, members] : cases) {
    auto [b, m] = split_tag(path);
    EXPECT_EQ(b, base) << path;
    EXPECT_EQ(m, members) << path;
  }
  EXPECT_EQ(strip_index("Matriz[1,2]"), "Matriz");
  EXPECT_EQ(strip_index("Contador"), "Contador");
  EXPECT_EQ(strip_index("[3]"), "");
}

TEST(EipTagPaths, DescribeResolvesEveryDepth) {
  const TagList l = sample_list();
  struct Case {
    const char* path;
    const char* type;
    const char* tag_type;
    const char* dims;
    const char* access;
  };
  const Case cases[] = {
      {"Temperaturas", "REAL", "atomic", "[10]", "Read/Write"},
      {"Temperaturas[3]", "REAL", "atomic", "[]", "Read/Write"},
      {"Matriz", "DINT", "atomic", "[4,5]", "Read/Write"},
      {"Matriz[1,2]", "DINT", "atomic", "[]", "Read/Write"},
      // The index is not checked: a scalar with an index still resolves.
      {"Contador[2]", "DINT", "atomic", "[]", "Read/Write"},
      {"Receita.Passos", "DINT", "atomic", "[8]", "Read/Write"},
      {"Receita.Passos[2]", "DINT", "atomic", "[]", "Read/Write"},
      {"Receita.ZZZZZZZZZZReceita1", "SINT", "atomic", "[]", "Read/Write"},
      {"Tanques[1].Receita.Ativa", "BOOL", "atomic", "[]", "Read/Write"},
      {"Tanque1.Nivel", "REAL", "atomic", "[]", "Read Only"},
      {"Tanque1", "Tanque", "struct", "[]", "Read Only"},
      {"Mensagem.LEN", "DINT", "atomic", "[]", "Read/Write"},
      {"Program:MainProgram.Passo", "DINT", "atomic", "[]", "Read/Write"},
  };
  for (const auto& c : cases) {
    const EipPathDef d = describe(l, c.path);
    EXPECT_EQ(d.type.value_or("-"), c.type) << c.path;
    EXPECT_EQ(d.tag_type.value_or("-"), c.tag_type) << c.path;
    EXPECT_EQ(dims_text(d.dims), c.dims) << c.path;
    EXPECT_EQ(d.access.value_or("-"), c.access) << c.path;
    EXPECT_FALSE(d.program) << c.path;
  }
}

TEST(EipTagPaths, DescribeRefusesWhatDoesNotResolve) {
  const TagList l = sample_list();
  for (const char* path : {"Contador.5", "temperaturas", "Naoexiste", "Tanques.Nivel", "Receita.Nada",
                           "Temperaturas[1].X", "Program:Outro.Passo", "Receita.Passos.X"}) {
    try {
      describe(l, path);
      ADD_FAILURE() << path << " resolved";
    } catch (const PathNotFound& e) {
      EXPECT_EQ(std::string(e.what()), path);
    }
  }
  // A bare program path answers the program form without a lookup.
  const EipPathDef p = describe(l, "Program:Inexistente");
  EXPECT_EQ(p.program.value_or(""), "Program:Inexistente");
  EXPECT_FALSE(p.type);
}

TEST(EipTagPaths, StringsAreStructuresWithACapacity) {
  const TagList l = sample_list();
  const std::pair<const char*, bool> cases[] = {
      {"Mensagem", true}, {"Curta", true}, {"Tanque1", false}, {"Contador", false}, {"Receita.Passos", false}};
  for (const auto& [path, want] : cases) EXPECT_EQ(is_string(describe(l, path)), want) << path;
  EXPECT_FALSE(is_string(EipPathDef{}));
}

TEST(EipTagPaths, TagDatatypeOfALogixType) {
  const std::pair<const char*, const char*> cases[] = {
      {"real", "Float"}, {"LREAL", "Float"}, {"BOOL", "Bool"}, {"bit", "Bool"},  {"DWORD", "Int"},
      {"SINT", "Int"},   {"ulint", "Int"},   {"WORD", "Int"},  {"STRING", "String"}, {"Tanque", "String"},
      {"", "String"},
  };
  for (const auto& [logix, want] : cases) EXPECT_EQ(orvantix_type(logix), want) << logix;
}

TEST(EipTagPaths, DefinitionsInTheDriversForm) {
  const TagList l = sample_list();
  const Json t = to_json(*l.find("Tanque1"));
  EXPECT_EQ(t["tag_type"], "struct");
  EXPECT_EQ(t["data_type"]["attributes"].dump(), R"(["Nivel","Receita"])");
  EXPECT_EQ(t["data_type"]["internal_tags"]["Receita"]["data_type"]["internal_tags"].size(), 3u);
  EXPECT_EQ(t["external_access"], "Read Only");
  EXPECT_EQ(to_json(*l.find("Mensagem"))["data_type"]["string"], 82);
  const Json m = to_json(*l.find("Matriz"));
  EXPECT_EQ(m["dim"], 2);
  EXPECT_EQ(m["dimensions"].dump(), "[4,5,0]");
  EXPECT_EQ(m["data_type"], "DINT");
}

}  // namespace
}  // namespace ox::drivers::ethernetip
