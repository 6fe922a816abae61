#include "orvantix/tags/definitions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::tags {
namespace {

using json::parse;

std::shared_ptr<MemoryCollections> collections() {
  auto c = std::make_shared<MemoryCollections>();
  c->entries.push_back({"Producao", true, nullptr});
  c->entries.push_back({"Espelho", true, parse(R"({"server_name": "SRV2"})")});
  c->entries.push_back({"Desligado", false, nullptr});
  return c;
}

class DefinitionTest : public ::testing::Test {
 protected:
  TagEngine engine{parse(R"({"Rapida": 250, "Normal": 1000})"), collections()};

  std::string refusal(const char* def) {
    try {
      engine.build_tag(parse(def), 1, true);
    } catch (const InvalidValue& e) {
      return e.what();
    }
    return "(accepted)";
  }
};

TEST_F(DefinitionTest, RefusalsCarryTheirExactMessages) {
  struct Case {
    const char* def;
    const char* message;
  };
  const Case cases[] = {
      {R"([1])", "definição de tag deve ser um objeto"},
      {R"({"kind": "memory"})", "tag sem 'path'"},
      {R"({"path": "[x] / "})", "tag sem 'path'"},
      {R"({"path": "a//b"})", "caminho inválido: 'a//b' (use letras, números, _ - . espaço e / para pastas)"},
      {R"({"path": "[Nope]a*b"})", "caminho inválido: 'a*b' (use letras, números, _ - . espaço e / para pastas)"},
      {R"({"path": "[Nope]a"})", "collection não encontrado: Nope (crie o collection antes)"},
      {R"({"path": "[system]x"})", "o collection System é só leitura (tags de sistema do Server)"},
      {R"({"path": "[espelho]x"})",
       "o collection Espelho é remoto (VantLink): as tags vêm do Server SRV2 e são alteradas lá"},
      {R"({"path": "x", "kind": "sim"})",
       "[default]x: o tipo de tag 'sim' não existe mais. Crie a variável no dispositivo (Dispositivos) e use uma "
       "tag do tipo 'device' apontando para ela"},
      {R"({"path": "x", "kind": "Memory"})",
       "[default]x: tipo de tag inválido 'Memory' (use memory, device, query, expression, reference)"},
      {R"({"path": "x", "kind": null})",
       "[default]x: tipo de tag inválido None (use memory, device, query, expression, reference)"},
      {R"({"path": "x", "kind": "system"})",
       "[default]x: tipo de tag inválido 'system' (use memory, device, query, expression, reference)"},
      {R"({"path": "q", "kind": "query"})", "[default]q: escolha a conexão de banco da tag de consulta"},
      {R"({"path": "q", "kind": "query", "query": {"connection": "db"}})",
       "[default]q: escreva o SQL da tag de consulta (ex.: SELECT SUM(qtd) FROM producao)"},
      {R"({"path": "q", "kind": "query", "query": {"connection": "db", "sql": "x", "interval_s": 0.5}})",
       "[default]q: intervalo da consulta: 1 a 86.400 segundos"},
      {R"({"path": "q", "kind": "query", "query": {"connection": "db", "sql": "x", "interval_s": 86401}})",
       "[default]q: intervalo da consulta: 1 a 86.400 segundos"},
      {R"({"path": "q", "kind": "query", "query": {"connection": "db", "sql": "x", "interval_s": "1,5"}})",
       "[default]q: intervalo da consulta inválido"},
      {R"({"path": "q", "kind": "query", "query": {"connection": "db", "sql": "x", "interval_s": "nan"}})",
       "[default]q: intervalo da consulta inválido"},
      {R"({"path": "e", "kind": "expression"})", "[default]e: escreva a expressão da tag (ex.: {Pasta/Tag} * 2)"},
      {R"({"path": "r", "kind": "reference"})", "[default]r: escolha a tag original da referência"},
      {R"({"path": "r", "kind": "reference", "reference": "[default]r"})",
       "[default]r: a referência não pode apontar para ela mesma"},
      {R"({"path": "r", "kind": "reference", "reference": "[Session]x"})",
       "[default]r: Session Tags só existem nas telas"},
      {R"({"path": "d", "kind": "device", "source": "PLC1::"})",
       "[default]d: informe a origem da tag (dispositivo e variável)"},
      {R"({"path": "d", "kind": "device", "source": "PLC1"})",
       "[default]d: informe a origem da tag (dispositivo e variável)"},
      {R"({"path": "d", "kind": "device", "source": "PLC1::a"})",
       "[default]d: a variável 'a' não existe no dispositivo 'PLC1'"},
      {R"({"path": "t", "datatype": "float"})", "[default]t: tipo de dado inválido 'float'"},
      {R"({"path": "t", "deadband": "1,5"})", "[default]t: deadband inválido"},
      {R"({"path": "t", "deadband": "inf"})", "[default]t: deadband inválido"},
      {R"({"path": "t", "deadband": [1]})", "[default]t: deadband inválido"},
      {R"({"path": "t", "deadband": -0.1})", "[default]t: deadband não pode ser negativo"},
      {R"({"path": "t", "custom": "x"})", "[default]t: 'custom' deve ser um objeto {nome: {type, value}}"},
      {R"({"path": "t", "custom": {"1x": 1}})",
       "[default]t: nome de propriedade inválido '1x' (letras, números e _, começando com letra)"},
      {R"({"path": "t", "custom": [{"value": 1}]})",
       "[default]t: nome de propriedade inválido '' (letras, números e _, começando com letra)"},
      {R"({"path": "t", "custom": {"a": {"type": "Data"}}})",
       "[default]t: propriedade a: tipo inválido 'data' (number, string, boolean)"},
      {R"({"path": "t", "custom": {"a": {"type": "number", "value": "x"}}})",
       "[default]t: propriedade a: valor inválido para number: 'x'"},
      {R"({"path": "t", "history": 5})", "[default]t: 'history' deve ser um objeto"},
      {R"({"path": "t", "alarms": 5})", "[default]t: 'alarms' deve ser uma lista de alarmes"},
      {R"({"path": "t", "datatype": "Int", "value": "abc"})", "[default]t: valor inicial inválido para Int: 'abc'"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.def), c.message) << c.def;
  EXPECT_EQ(refusal(R"({"path": "e", "kind": "expression", "expression": "1 +"})").rfind(
                "[default]e: erro na expressão: ", 0),
            0u);
}

TEST_F(DefinitionTest, APathAloneBuildsAMemoryFloatTag) {
  TagPtr t = engine.build_tag(parse(R"({"path": " / Pasta/ Tag /", "id": 99, "scan_class": "Rapida"})"), 4);
  EXPECT_EQ(t->id, 4);
  EXPECT_EQ(t->path, "[default]Pasta/Tag");
  EXPECT_EQ(t->kind, "memory");
  EXPECT_EQ(t->datatype, "Float");
  EXPECT_EQ(t->scan_class, "Normal");
  EXPECT_TRUE(t->writable);
  EXPECT_TRUE(t->enabled);
  EXPECT_TRUE(t->persist);
  EXPECT_TRUE(t->value.is_null());
  EXPECT_EQ(t->quality, Quality::UNCERTAIN);
  EXPECT_EQ(t->timestamp, 0);
  EXPECT_FALSE(t->error);
}

TEST_F(DefinitionTest, FieldsAreNormalisedByKind) {
  TagPtr q = engine.build_tag(parse(R"({"path": "[PRODUCAO]q", "kind": "query", "writable": true,
      "query": {"connection": " db ", "sql": " SELECT 1 ", "interval_s": "30"}})"), 1);
  EXPECT_EQ(q->path, "[Producao]q");
  EXPECT_FALSE(q->writable);
  EXPECT_EQ(q->query, parse(R"({"connection": "db", "sql": "SELECT 1", "interval_s": 30})"));
  EXPECT_EQ(*q->error, "aguardando a primeira consulta");

  TagPtr e = engine.build_tag(parse(R"({"path": "e", "kind": "expression", "expression": {"code": " {a}\r\n* 2 ",
      "interval_ms": "1000,9"}})"), 1);
  EXPECT_EQ(e->expression, parse(R"({"code": "{a}\n* 2", "interval_ms": 1000})"));
  EXPECT_EQ(*e->error, "aguardando o cálculo");
  EXPECT_FALSE(e->writable);

  TagPtr r = engine.build_tag(parse(R"({"path": "r", "kind": "reference", "reference": "X"})"), 1);
  EXPECT_EQ(r->reference, parse(R"({"path": "[default]X"})"));
  EXPECT_FALSE(r->writable);

  TagPtr d = engine.build_tag(parse(R"({"path": "d", "kind": "device", "source": "PLC1::a::b",
      "datatype": "Int"})"), 1, false);
  EXPECT_EQ(d->source, parse(R"({"device": "PLC1", "variable": "a::b"})"));
  EXPECT_EQ(d->quality, Quality::BAD);
  EXPECT_EQ(*d->error, "variável 'a::b' não existe no dispositivo 'PLC1'");
  EXPECT_EQ(d->datatype, "Int");

  TagPtr m = engine.build_tag(parse(R"({"path": "m", "datatype": "Int", "value": "2,5", "enabled": "NÃO",
      "deadband": "2.5", "persist": "off", "format_string": " 0.0 ", "eng_unit": " kg ",
      "write_roles": " a , A| a ,", "custom": {"linha": 3, "n": {"type": "number", "value": "1,5"},
      "i": {"type": "number", "value": "2"}, "z": {"type": "number", "value": ""},
      "b": {"type": "Boolean", "value": "Sim"}, "c": {"type": "boolean", "value": "talvez"}}})"), 1);
  EXPECT_EQ(m->value, 2);
  EXPECT_EQ(m->default_value, 2);
  EXPECT_EQ(m->quality, Quality::BAD);
  EXPECT_EQ(*m->error, "tag desabilitada");
  EXPECT_GT(m->timestamp, 0);
  EXPECT_EQ(m->deadband, 2.5);
  EXPECT_FALSE(m->persist);
  EXPECT_EQ(m->format_string, "0.0");
  EXPECT_EQ(m->eng_unit, " kg ");
  EXPECT_EQ(m->write_roles, (std::vector<std::string>{"a", "A"}));
  EXPECT_EQ(m->custom, parse(R"({"linha": {"type": "string", "value": "3"}, "n": {"type": "number", "value": 1.5},
      "i": {"type": "number", "value": 2}, "z": {"type": "number", "value": null},
      "b": {"type": "boolean", "value": true}, "c": {"type": "boolean", "value": false}})"));

  TagPtr off = engine.build_tag(parse(R"({"path": "[Desligado]x", "enabled": " "})"), 1);
  EXPECT_TRUE(off->enabled);
  EXPECT_EQ(*off->error, "Tag Collection desabilitado");

  TagPtr h = engine.build_tag(parse(R"({"path": "h", "history": true, "alarms": {}})"), 1);
  EXPECT_EQ(h->history, parse(R"({"enabled": true, "collection": null})"));
  EXPECT_TRUE(h->alarms.is_null());
}

TEST_F(DefinitionTest, ResolversSeeStrictAndReplaceTheSettings) {
  std::vector<bool> seen;
  engine.history_resolver = [&](const std::string& path, Json h, bool strict) {
    seen.push_back(strict);
    if (strict) throw InvalidValue(path + ": Tag History Profile 'X' não existe");
    h["collection"] = "Default";
    return h;
  };
  EXPECT_EQ(refusal(R"({"path": "h", "history": {"collection": "X"}})"), "[default]h: Tag History Profile 'X' não existe");
  TagPtr t = engine.build_tag(parse(R"({"path": "h", "history": {"collection": "X"}})"), 1, false);
  EXPECT_EQ(t->history["collection"], "Default");
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

class RegistryTest : public DefinitionTest {};

TEST_F(RegistryTest, IdsGrowOnlyForRegisteredTags) {
  EXPECT_EQ(engine.add_tag(parse(R"({"path": "A"})"))->id, 1);
  EXPECT_THROW(engine.add_tag(parse(R"({"path": "a//b"})")), InvalidValue);
  try {
    engine.add_tag(parse(R"({"path": "[default]A"})"));
    ADD_FAILURE();
  } catch (const TagError& e) {
    EXPECT_EQ(e.code(), "conflict");
    EXPECT_EQ(e.message(), "já existe uma tag em [default]A");
  }
  EXPECT_EQ(engine.add_tag(parse(R"({"path": "B", "id": 99})"))->id, 2);
  EXPECT_EQ(engine.add_system_tag("CPU")->id, 3);
  EXPECT_EQ(engine.next_id(), 4);
  std::vector<std::int64_t> ids;
  for (const auto& t : engine.all_tags()) ids.push_back(t->id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(RegistryTest, GetTellsIdsFromPaths) {
  for (int i = 0; i < 7; ++i) engine.add_tag(Json{{"path", "T" + std::to_string(i)}});
  engine.add_tag(parse(R"({"path": "7"})"));
  EXPECT_EQ(engine.get(Json(7))->path, "[default]T6");
  EXPECT_EQ(engine.get(Json("7"))->path, "[default]7");
  EXPECT_EQ(engine.get(Json(" T1 "))->id, 2);
  EXPECT_THROW(engine.get(Json("[default]t1")), TagError);
  try {
    engine.get(Json(true));
    ADD_FAILURE();
  } catch (const TagError& e) {
    EXPECT_EQ(e.code(), "not_found");
    EXPECT_EQ(e.message(), "tag não encontrada: True");
  }
}

TEST_F(RegistryTest, TagsCannotSitInsideAnInstance) {
  engine.load(parse(R"([{"path": "Linha1/Motor1", "kind": "instance", "udt": "Motor"}])"));
  for (const char* p : {"[default]Linha1/Motor1/Velocidade", "[default]Linha1/Motor1"}) {
    try {
      engine.add_tag(Json{{"path", p}});
      ADD_FAILURE() << p;
    } catch (const TagError& e) {
      EXPECT_EQ(e.code(), "conflict");
      EXPECT_EQ(e.message(), std::string(p) + " fica dentro da instância [default]Linha1/Motor1: acrescente o membro no UDT");
    }
  }
  EXPECT_NO_THROW(engine.add_tag(parse(R"({"path": "[default]Linha1/Motor10"})")));
  // The instance record is written back by the export.
  EXPECT_EQ(engine.export_defs()[0],
            parse(R"({"path": "[default]Linha1/Motor1", "kind": "instance", "udt": "Motor", "params": {}})"));
}

TEST_F(RegistryTest, SystemTagsLiveInTheSystemCollection) {
  std::vector<std::string> events;
  engine.add_struct_listener([&](std::string_view ev, const TagPtr& t) { events.push_back(std::string(ev) + " " + t->path); });
  TagPtr cpu = engine.add_system_tag("CPU");
  EXPECT_EQ(cpu->path, "[System]CPU");
  EXPECT_EQ(cpu->datatype, "Int");
  EXPECT_EQ(cpu->value, 0);
  EXPECT_EQ(cpu->quality, Quality::GOOD);
  EXPECT_FALSE(cpu->can_write());
  EXPECT_EQ(engine.add_system_tag("[default]X", "String", "", "v", true)->path, "[default]X");
  EXPECT_THROW(engine.add_system_tag("CPU"), TagError);
  engine.remove_system_tag("CPU");  // looks in [default]
  EXPECT_TRUE(engine.tags_by_path().contains("[System]CPU"));
  engine.add_tag(parse(R"({"path": "M"})"), false);
  engine.remove_system_tag("M");  // not a system tag
  engine.remove_system_tag("[System]CPU");
  EXPECT_FALSE(engine.tags_by_path().contains("[System]CPU"));
  EXPECT_EQ(engine.tags_by_id().size(), 2u);
  EXPECT_EQ(events, (std::vector<std::string>{"added [default]X", "removed [System]CPU"}));
}

TEST_F(RegistryTest, LoadSkipsRefusedEntriesButKeepsThemForTheNextSave) {
  test::LogCapture logs;
  const Json defs = parse(R"([
    {"path": "Pasta/T1", "value": 1.5},
    {"path": "Pasta/T1", "datatype": "Int"},
    {"path": "S", "datatype": "String", "value": "olá"},
    {"path": "[Sumido]Z", "description": "collection apagado"},
    {"path": "X", "kind": "device", "source": "SIM1::Rampa"}
  ])");
  engine.load(defs);
  EXPECT_EQ(engine.tags_by_path().size(), 3u);
  EXPECT_EQ(engine.get(Json("X"))->quality, Quality::BAD);
  EXPECT_EQ(engine.refused_count(), 2u);
  const auto errors = logs.messages(log::ERROR, "orvantix.tags");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "tag ignorada Pasta/T1: já existe uma tag em [default]Pasta/T1");
  EXPECT_EQ(errors[1], "tag ignorada [Sumido]Z: collection não encontrado: Sumido (crie o collection antes)");
  EXPECT_EQ(logs.messages(log::WARNING, "orvantix.tags").size(), 1u);
  EXPECT_TRUE(logs.contains("3 tags carregadas, 0 variáveis de dispositivo"));
  // A later save writes every entry back, the refused ones unchanged.
  const Json out = engine.export_defs();
  ASSERT_EQ(out.size(), defs.size());
  EXPECT_EQ(out[0], defs[0]);
  EXPECT_EQ(out[1], defs[1]);
  EXPECT_EQ(out[4], defs[3]);
}

TEST_F(RegistryTest, AReferenceTakesItsTargetsDatatypeWhateverTheFileOrder) {
  engine.load(parse(R"([
    {"path": "A_ref", "kind": "reference", "reference": "M_ref", "datatype": "Float"},
    {"path": "M_ref", "kind": "reference", "reference": "Z"},
    {"path": "Y_ref", "kind": "reference", "reference": "Z", "datatype": "Bool"},
    {"path": "Z", "datatype": "Int"}
  ])"));
  EXPECT_EQ(engine.get(Json("A_ref"))->datatype, "Int");
  EXPECT_EQ(engine.get(Json("M_ref"))->datatype, "Int");
  EXPECT_EQ(engine.get(Json("Y_ref"))->datatype, "Int");
  EXPECT_EQ(engine.add_tag(parse(R"({"path": "B_ref", "kind": "reference", "reference": "Z"})"))->datatype, "Int");
}

TEST_F(RegistryTest, AddTagNotifiesOnlyWhenAsked) {
  int added = 0;
  engine.add_struct_listener([&](std::string_view ev, const TagPtr&) { added += ev == "added"; });
  engine.add_tag(parse(R"({"path": "a"})"), false);
  EXPECT_EQ(added, 0);
  engine.add_tag(parse(R"({"path": "b"})"));
  EXPECT_EQ(added, 1);
}

}  // namespace
}  // namespace ox::tags
