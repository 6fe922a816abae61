#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/collections.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/udt.hpp"
#include "orvantix/base/text.hpp"
#include "tests/tags/engine_access.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tags/refusal.hpp"

namespace ox::tags {
namespace {

using json::parse;

using ox::test::refusal;

constexpr const char* kMotor = R"({"name": "Motor",
  "params": [{"name": "Base", "type": "number", "default": 10}, {"name": "Unid", "default": "rpm"}],
  "members": [{"name": "Vel", "datatype": "Int", "value": "{Base*2}", "eng_unit": "{Unid}"},
              {"name": "Info/Nome", "datatype": "String", "value": "{Instancia} em {Caminho}"},
              {"name": "Dobro", "kind": "expression", "expression": {"code": "{{Caminho}/Vel} * 2"}}]})";

class UdtEngine : public ::testing::Test {
 protected:
  UdtEngine() {
    colls->load();
    colls->create(Json("Area1"));
    engine.add_struct_listener([this](std::string_view ev, const TagPtr& t) {
      events.push_back(std::string(ev) + " " + t->path);
    });
    engine.add_listener([this](const TagPtr& t) { events.push_back("value " + t->path); });
    engine.save_udt("default", parse(kMotor));
  }
  Json stored() const { return json::parse(test::read_file(dir / "tag_collections.json")); }
  Json stored_udts(const char* coll = "default") const {
    for (const Json& c : stored())
      if (c["name"] == coll) return c.value("udts", Json());
    return nullptr;
  }
  std::vector<std::string> paths(const std::vector<TagPtr>& tags) const {
    std::vector<std::string> out;
    for (const auto& t : tags) out.push_back(t->path);
    return out;
  }

  test::TempDir dir;
  std::shared_ptr<TagCollections> colls =
      std::make_shared<TagCollections>(dir / "tag_collections.json");
  TagEngine engine{parse(R"({"Normal": 1000})"), colls};
  std::vector<std::string> events;
};

TEST_F(UdtEngine, AnInstanceBuildsItsMembersFromItsParameters) {
  test::LogCapture logs;
  const std::int64_t first = engine.next_id();
  auto tags = engine.add_instance(parse(R"({"path": " Linha / M1 ", "udt": " Motor ",
                                            "params": {"Base": "21", "Unid": "Hz"}, "description": "  "})"));
  EXPECT_EQ(paths(tags),
            (std::vector<std::string>{"[default]Linha/M1/Vel", "[default]Linha/M1/Info/Nome",
                                      "[default]Linha/M1/Dobro"}));
  EXPECT_EQ(tags[0]->id, first);
  EXPECT_EQ(tags[2]->id, first + 2);
  EXPECT_EQ(tags[0]->value, 42);
  EXPECT_EQ(tags[0]->eng_unit, "Hz");
  EXPECT_EQ(tags[1]->value, "M1 em [default]Linha/M1");
  EXPECT_EQ(tags[2]->value, 84.0);  // the derived member is evaluated at once
  for (const auto& t : tags) {
    EXPECT_EQ(t->instance, "[default]Linha/M1");
    EXPECT_EQ(t->udt, "Motor");
    EXPECT_EQ(engine.get(Json(t->id)), t);
  }
  EXPECT_EQ(tags[1]->member, "Info/Nome");
  EXPECT_EQ(engine.next_id(), first + 3);
  EXPECT_EQ(events[0], "added [default]Linha/M1/Vel");
  EXPECT_EQ(logs.messages(log::INFO, "orvantix.tags"),
            std::vector<std::string>{"instância criada: [default]Linha/M1 (UDT Motor, 3 tag(s))"});
  // The record as stored: normalised path, no blank description.
  EXPECT_EQ(engine.instance_def(*engine.get_instance(Json("[default]Linha/M1"))),
            parse(R"({"path": "[default]Linha/M1", "kind": "instance", "udt": "Motor",
                      "params": {"Base": "21", "Unid": "Hz"}, "values": {"Vel": 42, "Info/Nome": "M1 em [default]Linha/M1"}})"));
  auto members = engine.instance_tags(Json("Linha/M1"));
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[1].first, "Info/Nome");
  EXPECT_TRUE(engine.instance_tags(Json("Linha/Nada")).empty());
  // Plain tags may not sit inside it.
  EXPECT_EQ(refusal([&] { engine.add_tag(parse(R"({"path": "Linha/M1/Novo"})")); }),
            "conflict: [default]Linha/M1/Novo fica dentro da instância [default]Linha/M1: "
            "acrescente o membro no UDT");
}

TEST_F(UdtEngine, RefusalsOfCreationStrictAndLenient) {
  engine.add_instance(parse(R"({"path": "Linha/M1", "udt": "Motor"})"), false);
  engine.add_tag(parse(R"({"path": "A/Z/Vel"})"), false);
  struct Case {
    const char* def;
    const char* message;
    bool build;  // a build failure: non-strict keeps the instance without tags
  } cases[] = {
      {R"({"udt": "Motor"})", "invalid: caminho de instância inválido: ''", false},
      {R"({"path": "[default]", "udt": "Motor"})", "invalid: caminho de instância inválido: ''",
       false},
      {R"({"path": "Q", "udt": " "})", "invalid: Q: escolha o UDT da instância", false},
      {R"({"path": "Q", "udt": "Motor", "params": [1]})",
       "invalid: Q: params, overrides e values devem ser objetos", false},
      {R"({"path": "[Nada]Q", "udt": "Motor"})",
       "invalid: collection não encontrado: Nada (crie o collection antes)", false},
      {R"({"path": "linha/m1", "udt": "Motor"})",
       "conflict: já existe a instância [default]Linha/M1", false},
      {R"({"path": "Linha/M1/X", "udt": "Motor"})",
       "conflict: [default]Linha/M1/X fica dentro de outra instância ([default]Linha/M1)", false},
      {R"({"path": "Linha", "udt": "Motor"})",
       "conflict: [default]Linha fica dentro de outra instância ([default]Linha/M1)", false},
      {R"({"path": "Linha/M1/Vel", "udt": "Motor"})",
       "conflict: já existe uma tag em [default]Linha/M1/Vel", false},
      {R"({"path": "A/X", "udt": "Nada"})", "invalid: [default]A/X: UDT não existe: Nada", true},
      {R"({"path": "A/Y", "udt": "Motor", "params": {"Base": "dez"}})",
       "invalid: [default]A/Y: Base: valor não é número: 'dez'", true},
      {R"({"path": "A/Z", "udt": "Motor"})",
       "conflict: já existe uma tag em [default]A/Z/Vel (fora da instância [default]A/Z)", true},
  };
  const std::size_t tags_before = engine.tags_by_id().size();
  const std::int64_t next_before = engine.next_id();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def);
    EXPECT_EQ(refusal([&] { engine.add_instance(parse(c.def)); }), c.message);
    EXPECT_EQ(engine.instances().size(), 1u);
    test::LogCapture logs;
    const std::string lenient =
        refusal([&] { EXPECT_TRUE(engine.add_instance(parse(c.def), true, false).empty()); });
    if (!c.build) {
      EXPECT_EQ(lenient, c.message);
      continue;
    }
    EXPECT_EQ(lenient, "");
    const std::string path = normalize_path(parse(c.def)["path"]);
    const std::string why = std::string(c.message).substr(std::string(c.message).find(": ") + 2);
    EXPECT_EQ((*engine.get_instance(Json(path)))["error"], why);
    EXPECT_EQ(logs.messages(log::ERROR, "orvantix.tags"),
              std::vector<std::string>{"instância " + path + " sem tags: " + why});
    engine.remove_instance(Json(path));
  }
  EXPECT_EQ(engine.tags_by_id().size(), tags_before);
  EXPECT_EQ(engine.next_id(), next_before);
  // A stored value the member's datatype refuses fails the member's build.
  const std::string bad = refusal([&] {
    engine.add_instance(parse(R"({"path": "A/W", "udt": "Motor", "values": {"Vel": "abc"}})"));
  });
  EXPECT_EQ(bad.rfind("invalid: [default]A/W – membro Vel: ", 0), 0u) << bad;
}

TEST_F(UdtEngine, PathsLongerThanEveryRouteReachesAreRefusedWhenMadeOrRenamed) {
  // "[default]" and the relative path together: 1024 characters pass, 1025
  // do not; accented letters count as one character each.
  const std::string fits = std::string(1014, 'a') + "ç";
  const std::string long_one = std::string(1015, 'a') + "ç";
  const std::string refused = "invalid: caminho longo demais: no máximo 1024 caracteres";
  engine.add_tag(Json{{"path", "T"}}, false);
  engine.add_instance(parse(R"({"path": "I", "udt": "Motor"})"), false);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> apply;
  };
  const Case cases[] = {
      {"new tag", [&](const std::string& p) { engine.add_tag(Json{{"path", p}}, false); }},
      {"renamed tag", [&](const std::string& p) { engine.update_tag(Json("T"), Json{{"path", p}}); }},
      {"new instance", [&](const std::string& p) { engine.add_instance(Json{{"path", p}, {"udt", "Motor"}}, false); }},
      {"renamed instance", [&](const std::string& p) { engine.update_instance(Json("I"), Json{{"path", p}}); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { c.apply(long_one); }), refused) << c.what;
    EXPECT_EQ(refusal([&] { c.apply("[default]" + long_one); }), refused) << c.what;
  }
  EXPECT_TRUE(engine.tags_by_path().contains("[default]T"));
  EXPECT_EQ(engine.instances().size(), 1u);
  EXPECT_EQ(refusal([&] { engine.add_tag(Json{{"path", fits}}, false); }), "");
  EXPECT_EQ(engine.get(Json(fits))->path.size(), 1024u + 1);  // "ç" is two bytes
  // A tag file written before the bound still loads whole.
  EXPECT_EQ(refusal([&] { engine.add_tag(Json{{"path", "x" + long_one}}, false, false); }), "");
}

TEST_F(UdtEngine, UpdateMovesKeepsIdsAndRollsBackOnFailure) {
  auto tags = engine.add_instance(parse(R"({"path": "Linha/M1", "udt": "Motor"})"));
  engine.write(Json("Linha/M1/Vel"), 7);
  engine.add_tag(parse(R"({"path": "Ocupado/x"})"), false);
  const auto rec = engine.get_instance(Json("Linha/M1"));
  const std::int64_t vel_id = tags[0]->id;
  events.clear();
  test::LogCapture logs;

  auto moved = engine.update_instance(Json("Linha/M1"),
                                      parse(R"({"path": "Outra/M2", "params": {"Unid": "Hz"}})"));
  EXPECT_EQ(moved, rec);  // the same record, changed in place
  EXPECT_EQ((*rec)["path"], "[default]Outra/M2");
  EXPECT_EQ((*rec)["params"], parse(R"({"Unid": "Hz"})"));
  TagPtr vel = engine.get(Json("Outra/M2/Vel"));
  EXPECT_EQ(vel->id, vel_id);
  EXPECT_EQ(vel->value, 7);
  EXPECT_EQ(vel->eng_unit, "Hz");
  EXPECT_FALSE(engine.tags_by_path().contains("[default]Linha/M1/Vel"));
  EXPECT_FALSE(engine.instances().contains("[default]Linha/M1"));
  EXPECT_EQ(events[0], "updated [default]Outra/M2/Vel");
  EXPECT_EQ(logs.messages(log::INFO, "orvantix.tags"),
            std::vector<std::string>{"instância alterada: [default]Linha/M1 -> [default]Outra/M2"});

  // Refusals leave everything as it was, the failed rebuild included.
  struct Case {
    const char* patch;
    const char* message;
  } cases[] = {
      {R"({"path": "Nova/M3", "udt": "Nada"})", "invalid: [default]Nova/M3: UDT não existe: Nada"},
      {R"({"params": {"Base": "x"}, "description": "d"})",
       "invalid: [default]Outra/M2: Base: valor não é número: 'x'"},
      {R"({"path": "OCUPADO"})", "conflict: já existe [default]OCUPADO"},
      {R"({"params": [1]})", "invalid: params deve ser um objeto"},
      {R"({"params": null})", "invalid: params deve ser um objeto"},
      {R"({"path": "[System]M"})",
       "invalid: o collection System é só leitura (tags de sistema do Server)"},
  };
  const Json before = *rec;
  events.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    EXPECT_EQ(refusal([&] { engine.update_instance(Json("Outra/M2"), parse(c.patch)); }),
              c.message);
    EXPECT_EQ(*rec, before);
    EXPECT_EQ(engine.get_instance(Json("Outra/M2")), rec);
    EXPECT_EQ(engine.get(Json("Outra/M2/Vel")), vel);
    EXPECT_FALSE(engine.instances().contains("[default]Nova/M3"));
  }
  EXPECT_TRUE(events.empty());

  // A rename in letter case only moves it too, ids kept.
  engine.update_instance(Json("Outra/M2"), parse(R"({"path": "outra/m2", "description": null})"));
  EXPECT_EQ(engine.get(Json("outra/m2/Vel"))->id, vel_id);
  EXPECT_EQ((*rec)["description"], "");

  events.clear();
  logs.clear();
  const Json def = engine.remove_instance(Json("outra/m2"));
  EXPECT_EQ(def["values"]["Vel"], 7);
  EXPECT_EQ(events, (std::vector<std::string>{"removed [default]outra/m2/Vel",
                                              "removed [default]outra/m2/Info/Nome",
                                              "removed [default]outra/m2/Dobro"}));
  EXPECT_FALSE(engine.tags_by_id().contains(vel_id));
  EXPECT_TRUE(engine.instances().empty());
  EXPECT_TRUE(logs.contains("instância excluída: [default]outra/m2"));
  EXPECT_EQ(refusal([&] { engine.remove_instance(Json("outra/m2")); }),
            "not_found: instância não encontrada: outra/m2");
}

TEST_F(UdtEngine, MemberEditsBecomeOverrides) {
  engine.add_instance(parse(R"({"path": "L/M1", "udt": "Motor"})"));
  engine.add_instance(parse(R"({"path": "L/M2", "udt": "Motor"})"));
  auto rec = engine.get_instance(Json("L/M1"));
  TagPtr vel = engine.get(Json("L/M1/Vel"));
  const std::int64_t id = vel->id;

  TagPtr k = engine.update_tag(Json("L/M1/Vel"), parse(R"({"eng_unit": "K", "description": "x"})"));
  EXPECT_EQ(k->id, id);
  EXPECT_EQ(k->eng_unit, "K");
  EXPECT_EQ((*rec)["overrides"], parse(R"({"Vel": {"eng_unit": "K", "description": "x"}})"));
  EXPECT_EQ(engine.member_base_def(k)["eng_unit"], "rpm");
  // Only a value: the override stays, the value is written.
  k = engine.update_member(k, parse(R"({"value": "5"})"));
  EXPECT_EQ(k->value, 5);
  EXPECT_EQ(k->quality, Quality::GOOD);
  EXPECT_EQ((*rec)["overrides"]["Vel"]["eng_unit"], "K");
  // Back to what the UDT gives: that field leaves the override.
  k = engine.update_member(k, parse(R"({"eng_unit": "rpm"})"));
  EXPECT_EQ((*rec)["overrides"], parse(R"({"Vel": {"description": "x"}})"));
  EXPECT_EQ(k->value, 5);  // the memory value survives rebuilds
  EXPECT_EQ(refusal([&] { engine.update_member(k, parse(R"({"path": "L/M1/Outro"})")); }),
            "read_only: [default]L/M1/Vel é membro da instância [default]L/M1: renomeie a "
            "instância ou o membro no UDT "
            "Motor");

  // A batch: each item has its own outcome.
  TagPtr nome = engine.get(Json("L/M1/Info/Nome"));
  TagPtr other = engine.get(Json("L/M2/Vel"));
  auto results = engine.update_members({{nome, parse(R"({"datatype": "Texto"})")},
                                        {other, parse(R"({"format_string": "%d"})")},
                                        {k, parse(R"({"path": "[default]L/M1/Vel"})")}});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].error);
  EXPECT_FALSE(results[1].error);
  EXPECT_EQ(results[1].tag->format_string, "%d");
  EXPECT_EQ(results[2].tag->id, id);
  EXPECT_EQ((*engine.get_instance(Json("L/M2")))["overrides"],
            parse(R"({"Vel": {"format_string": "%d"}})"));

  TagPtr reset = engine.reset_member(Json("L/M1/Vel"));
  EXPECT_EQ(reset->description, "");
  EXPECT_EQ((*rec)["overrides"], Json::object());
  EXPECT_EQ(refusal([&] { engine.reset_member(Json("L")); }), "not_found: tag não encontrada: L");
  engine.add_tag(parse(R"({"path": "Solta"})"));
  EXPECT_EQ(refusal([&] { engine.reset_member(Json("Solta")); }),
            "bad_value: [default]Solta não é membro de instância");

  // A rebuild that fails puts back the overrides from before the batch and
  // reports the failure on every edit of that instance.
  auto foreign = std::make_shared<Tag>();
  foreign->id = 9999;
  foreign->path = "[default]L/M1/Vel";
  EngineTestAccess::tags_by_path(engine).set(foreign->path, foreign);
  (*rec)["overrides"] = parse(R"({"Dobro": {"description": "antes"}})");
  auto failed =
      engine.update_members({{engine.get(Json("L/M1/Info/Nome")), parse(R"({"eng_unit": "x"})")},
                             {engine.get(Json("L/M1/Dobro")), parse(R"({"description": "d"})")},
                             {other, parse(R"({"format_string": ""})")}});
  for (std::size_t i : {0u, 1u}) {
    ASSERT_TRUE(failed[i].error);
    try {
      std::rethrow_exception(failed[i].error);
    } catch (const TagError& e) {
      EXPECT_EQ(e.message(),
                "já existe uma tag em [default]L/M1/Vel (fora da instância [default]L/M1)");
    }
  }
  EXPECT_EQ((*rec)["overrides"], parse(R"({"Dobro": {"description": "antes"}})"));
  EXPECT_FALSE(failed[2].error);
  EXPECT_EQ((*engine.get_instance(Json("L/M2")))["overrides"], Json::object());
}

TEST_F(UdtEngine, LoadingAndExportingKeepTheRecords) {
  const Json defs = parse(R"([
    {"path": "[default]Linha/M1", "kind": "instance", "udt": "Motor", "params": {"Base": 5, "Unid": "rpm"},
     "description": "Motor 1", "overrides": {"Vel": {"eng_unit": "K"}}, "values": {"Info/Nome": "x", "Vel": 3}},
    {"path": "[default]linha/m1", "kind": "instance", "udt": "Motor"},
    {"path": "[default]T", "value": 2},
    {"path": "[default]Z/Sem", "kind": "instance", "udt": "Nada", "params": {}}
  ])");
  TagEngine loaded{parse(R"({"Normal": 1000})"), colls};
  test::LogCapture logs;
  loaded.load(defs);
  EXPECT_EQ(loaded.get(Json("Linha/M1/Vel"))->value, 3);
  EXPECT_EQ(loaded.get(Json("Linha/M1/Vel"))->eng_unit, "K");
  EXPECT_EQ(loaded.get(Json("Linha/M1/Info/Nome"))->value, "x");
  EXPECT_EQ(loaded.get(Json("Linha/M1/Dobro"))->value, 6.0);
  EXPECT_EQ(loaded.instances().size(), 2u);
  EXPECT_EQ(logs.messages(log::ERROR, "orvantix.tags"),
            (std::vector<std::string>{
                "instância ignorada [default]linha/m1: já existe a instância [default]Linha/M1",
                "instância [default]Z/Sem sem tags: [default]Z/Sem: UDT não existe: Nada"}));
  EXPECT_FALSE(logs.contains("instância criada: [default]Linha/M1 (UDT Motor, 3 tag(s))"));
  EXPECT_EQ(loaded.export_defs(), defs);
}

TEST_F(UdtEngine, SavingAUdtRebuildsItsInstancesOrUndoes) {
  engine.add_instance(parse(R"({"path": "L/M1", "udt": "Motor"})"));
  const std::int64_t vel_id = engine.get(Json("L/M1/Vel"))->id;
  test::LogCapture logs;
  Json more = parse(kMotor);
  more["members"].push_back(parse(R"({"name": "Novo", "value": 1})"));
  Json result = engine.save_udt("DEFAULT", more, std::string("Motor"));
  EXPECT_EQ(result["instances"], 1);
  EXPECT_EQ(result["errors"], Json::array());
  EXPECT_EQ(engine.get(Json("L/M1/Novo"))->value, 1.0);
  EXPECT_EQ(engine.get(Json("L/M1/Vel"))->id, vel_id);
  EXPECT_TRUE(logs.contains("UDT Motor salvo em default (1 instância(s))"));
  EXPECT_EQ(stored_udts()[0]["members"].size(), 4u);

  struct Case {
    const char* coll;
    const char* raw;
    const char* old;
    const char* message;
  } cases[] = {
      {"default", R"({"name": "motor"})", nullptr, "conflict: já existe um UDT chamado motor"},
      {"default", R"({"name": "Motor"})", nullptr, "conflict: já existe um UDT chamado Motor"},
      {"default", R"({"name": "X"})", "motor", "not_found: UDT não encontrado: motor"},
      {"default", R"({"name": "a b"})", nullptr,
       "bad_value: nome de UDT inválido: 'a b' (letras, números, _ e -, começando com letra, até "
       "40)"},
      {"default",
       R"({"name": "T", "members": [{"name": "Entrada", "kind": "udt", "udt": "Valvula"}]})",
       nullptr, "bad_value: Entrada: UDT não existe: Valvula"},
      {"default", R"({"name": "T", "members": [{"name": "E", "kind": "udt", "udt": "T"}]})",
       nullptr, "bad_value: o UDT T não pode estar dentro dele mesmo"},
      {"Nada", R"({"name": "T"})", nullptr, "not_found: collection não encontrado: Nada"},
      {"system", R"({"name": "T"})", nullptr, "read_only: o collection System não tem UDTs"},
      {"default",
       R"({"name": "Motor", "members": [{"name": "Ruim", "datatype": "Int", "value": "abc"}]})",
       "Motor",
       "bad_value: o UDT alterado não serve nas instâncias: [default]L/M1 – membro Ruim: "},
  };
  const Json udts_before = stored_udts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::string got = refusal([&] {
      engine.save_udt(c.coll, parse(c.raw),
                      c.old ? std::optional<std::string>(c.old) : std::nullopt);
    });
    EXPECT_EQ(got.substr(0, std::string(c.message).size()), c.message);
    EXPECT_EQ(stored_udts(), udts_before);
    EXPECT_EQ(engine.get(Json("L/M1/Vel"))->id, vel_id);
  }

  // A rename reaches the instances and the UDTs that nest it.
  engine.save_udt(
      "default",
      parse(R"({"name": "Linha", "members": [{"name": "M", "kind": "udt", "udt": "Motor"}]})"));
  more["name"] = "MOTOR";
  engine.save_udt("default", more, std::string("Motor"));
  EXPECT_EQ((*engine.get_instance(Json("L/M1")))["udt"], "MOTOR");
  EXPECT_EQ(engine.udts("default").at("Linha").at("members")[0]["udt"], "MOTOR");
  EXPECT_EQ(engine.get(Json("L/M1/Vel"))->udt, "MOTOR");

  // Deleting: refused while used, then gone from the file.
  engine.add_instance(parse(R"({"path": "L/M2", "udt": "MOTOR"})"));
  try {
    engine.delete_udt("default", "MOTOR");
    ADD_FAILURE();
  } catch (const UdtInUse& e) {
    EXPECT_EQ(e.message(),
              "o UDT MOTOR está em uso – 2 instância(s): [default]L/M1, [default]L/M2; usado nos "
              "UDTs Linha");
    EXPECT_EQ(e.instances, (std::vector<std::string>{"[default]L/M1", "[default]L/M2"}));
  }
  engine.delete_udt("default", "Linha");
  EXPECT_EQ(refusal([&] { engine.delete_udt("default", "Linha"); }),
            "not_found: UDT não encontrado: Linha");
  engine.remove_instance(Json("L/M1"));
  engine.remove_instance(Json("L/M2"));
  engine.delete_udt("default", "MOTOR");
  EXPECT_TRUE(stored_udts().is_null());
}

TEST_F(UdtEngine, TheWalkReachesStoredMembersAndOverrides) {
  engine.save_udt("Area1", parse(R"({"name": "W2", "members": [{"name": "z"}]})"));
  engine.save_udt("Area1", parse(R"({"name": "W", "members": [{"name": "a", "eng_unit": "velho"},
                                                             {"name": "n", "kind": "udt", "udt": "W2"}]})"));
  engine.add_instance(
      parse(R"({"path": "L/M1", "udt": "Motor", "overrides": {"Vel": {"eng_unit": "velho"}}})"));
  std::vector<Json> seen;
  auto rename = [&](Json& d) {
    seen.push_back(d);
    auto u = d.find("eng_unit");
    if (u == d.end() || *u != "velho") return false;
    *u = "novo";
    return true;
  };
  // Nothing to change: nothing saved.
  std::filesystem::remove(dir / "tag_collections.json");
  EXPECT_FALSE(engine.udt_walk([&](Json& d) {
    seen.push_back(d);
    return false;
  }));
  EXPECT_FALSE(std::filesystem::exists(dir / "tag_collections.json"));
  EXPECT_EQ(seen.size(), 6u);  // three Motor members, W's "a", W2's "z", one override; never "n"
  seen.clear();
  EXPECT_TRUE(engine.udt_walk(rename));
  EXPECT_EQ(stored_udts("Area1")[0]["members"][0]["eng_unit"], "novo");
  EXPECT_EQ(engine.udts("Area1").at("W").at("members")[0]["eng_unit"], "novo");
  EXPECT_EQ((*engine.get_instance(Json("L/M1")))["overrides"]["Vel"]["eng_unit"], "novo");
  // Overrides alone: true, and the store is not written.
  std::filesystem::remove(dir / "tag_collections.json");
  (*engine.get_instance(Json("L/M1")))["overrides"]["Vel"]["eng_unit"] = "velho";
  EXPECT_TRUE(engine.udt_walk(rename));
  EXPECT_FALSE(std::filesystem::exists(dir / "tag_collections.json"));
}

TEST_F(UdtEngine, InstancesOfATypeAndOfTheTypesThatNestIt) {
  engine.save_udt("default", parse(R"({"name": "C", "members": [{"name": "v"}]})"));
  engine.save_udt("default",
                  parse(R"({"name": "B", "members": [{"name": "c", "kind": "udt", "udt": "C"}]})"));
  engine.save_udt("default",
                  parse(R"({"name": "A", "members": [{"name": "b", "kind": "udt", "udt": "B"}]})"));
  for (const char* d : {R"({"path": "z/a", "udt": "A"})", R"({"path": "M/b", "udt": "B"})",
                        R"({"path": "b/c", "udt": "C"})", R"({"path": "x/m", "udt": "Motor"})"})
    engine.add_instance(parse(d));
  EXPECT_EQ(engine.get(Json("z/a/b/c/v"))->member, "b/c/v");
  auto paths = [](const std::vector<TagEngine::InstancePtr>& list) {
    std::vector<std::string> out;
    for (const auto& rec : list) out.push_back((*rec)["path"].get<std::string>());
    return out;
  };
  EXPECT_EQ(paths(engine.udt_instances("DEFAULT", std::string("C"), true)),
            (std::vector<std::string>{"[default]b/c", "[default]M/b", "[default]z/a"}));
  EXPECT_EQ(paths(engine.udt_instances("default", std::string("C"))),
            std::vector<std::string>{"[default]b/c"});
  EXPECT_EQ(engine.udt_instances("default", std::nullopt, true).size(), 4u);
  EXPECT_TRUE(engine.udt_instances("Nada").empty());
  // Saving C rebuilds all three, each once.
  Json result = engine.save_udt(
      "default", parse(R"({"name": "C", "members": [{"name": "v"}, {"name": "w"}]})"),
      std::string("C"));
  EXPECT_EQ(result["instances"], 3);
  EXPECT_TRUE(engine.tags_by_path().contains("[default]z/a/b/c/w"));
}

TEST_F(UdtEngine, ADeletionRefusedForManyInstancesNamesTheFirstFive) {
  engine.save_udt("default", parse(R"({"name": "P", "members": [{"name": "v"}]})"));
  for (int i = 7; i >= 1; --i)
    engine.add_instance(Json{{"path", "I" + std::to_string(i)}, {"udt", "P"}});
  try {
    engine.delete_udt("default", "P");
    ADD_FAILURE();
  } catch (const UdtInUse& e) {
    EXPECT_EQ(e.code(), "conflict");
    EXPECT_EQ(
        e.message(),
        "o UDT P está em uso – 7 instância(s): [default]I1, [default]I2, [default]I3, [default]I4, "
        "[default]I5 …");
    EXPECT_EQ(e.instances.size(), 7u);
  }
  // A memory member without a value is still written, as null.
  EXPECT_EQ(
      engine.instance_def(*engine.get_instance(Json("I1"))),
      parse(
          R"({"path": "[default]I1", "kind": "instance", "udt": "P", "params": {}, "values": {"v": null}})"));
}

TEST_F(UdtEngine, HeldSavesWriteTheStoreOnce) {
  const auto file = dir / "tag_collections.json";
  std::filesystem::remove(file);
  {
    auto outer = engine.hold_udt_saves();
    engine.save_udt("default", parse(R"({"name": "A"})"));
    {
      auto inner = engine.hold_udt_saves();
      engine.save_udt("default", parse(R"({"name": "B"})"));
      engine.delete_udt("default", "A");
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(engine.udts("default").contains("B"));  // visible at once
  }
  ASSERT_TRUE(std::filesystem::exists(file));
  Json names = Json::array();
  for (const Json& d : stored_udts()) names.push_back(d["name"]);
  EXPECT_EQ(names, parse(R"(["B", "Motor"])"));
  // A failure inside the scope still writes what was stored before it.
  std::filesystem::remove(file);
  try {
    auto hold = engine.hold_udt_saves();
    engine.save_udt("default", parse(R"({"name": "C"})"));
    engine.save_udt("default", parse(R"({"name": "C"})"));
  } catch (const TagError& e) {
    EXPECT_EQ(e.code(), "conflict");
  }
  EXPECT_EQ(stored_udts().size(), 3u);
}

TEST_F(UdtEngine, ReapplyingRecordsFailuresAndClearsThemOnceFixed) {
  engine.add_instance(parse(R"({"path": "[Area1]P1", "udt": "Bomba"})"), false, false);
  engine.add_instance(parse(R"({"path": "L/M1", "udt": "Motor"})"));
  const std::int64_t vel = engine.get(Json("L/M1/Vel"))->id;
  const std::string why = "[Area1]P1: UDT não existe: Bomba";
  EXPECT_EQ(engine.reapply_instances(),
            parse(R"([{"path": "[Area1]P1", "message": ")" + why + R"("}])"));
  EXPECT_EQ(engine.get(Json("L/M1/Vel"))->id, vel);
  EXPECT_EQ(engine.reapply_instances("default"), Json::array());
  EXPECT_EQ(engine.reapply_instances("area1"), Json::array());  // the prefix is compared exactly
  EXPECT_EQ((*engine.get_instance(Json("[Area1]P1")))["error"], why);
  // Saving the missing UDT rebuilds its instances, which clears the failure.
  engine.save_udt("Area1",
                  parse(R"({"name": "Bomba", "members": [{"name": "Liga", "datatype": "Bool"}]})"));
  EXPECT_FALSE(engine.get_instance(Json("[Area1]P1"))->contains("error"));
  EXPECT_EQ(engine.reapply_instances("Area1"), Json::array());
  EXPECT_EQ(engine.get(Json("[Area1]P1/Liga"))->datatype, "Bool");
}

// A write of the collections file that fails leaves the UDTs in memory as
// the file still has them, whatever the change was.
TEST_F(UdtEngine, AFailedWriteOfTheStoreChangesNothing) {
  engine.add_instance(parse(R"({"path": "L/M1", "udt": "Motor"})"));
  engine.save_udt("default", parse(R"({"name": "Livre", "members": [{"name": "X"}]})"));
  const Json file_before = stored();
  const Json udts_before = engine.udts("default");
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"create", [&] { engine.save_udt("default", parse(R"({"name": "Bomba"})")); }},
      {"change", [&] { engine.save_udt("default", parse(R"({"name": "Livre", "description": "d"})"), "Livre"); }},
      {"rename", [&] { engine.save_udt("default", parse(R"({"name": "Motor2", "members": [{"name": "Vel"}]})"), "Motor"); }},
      {"delete", [&] { engine.delete_udt("default", "Livre"); }},
      {"walk", [&] {
         engine.udt_walk([](Json& m) {
           m["description"] = "mudou";
           return true;
         });
       }},
  };
  // The temporary file of the atomic write cannot be made where a folder is.
  std::filesystem::create_directory(dir / "tag_collections.json.tmp");
  for (const Case& c : cases) {
    EXPECT_ANY_THROW(c.change()) << c.what;
    EXPECT_EQ(stored(), file_before) << c.what;
    // The table's order follows the last save; its content is what counts.
    EXPECT_EQ(nlohmann::json(engine.udts("default")), nlohmann::json(udts_before)) << c.what;
    Json in_memory = Json::array();
    for (const auto& [name, rec] : colls->items().items()) in_memory.push_back(rec);
    EXPECT_EQ(in_memory, file_before) << c.what;
    EXPECT_EQ((*engine.get_instance(Json("L/M1")))["udt"], "Motor") << c.what;
  }
  std::filesystem::remove(dir / "tag_collections.json.tmp");
  engine.save_udt("default", parse(R"({"name": "Bomba"})"));
  EXPECT_TRUE(engine.udts("default").contains("Bomba"));
  EXPECT_EQ(stored_udts().size(), 3u);
}

// A stored definition that fails validation stays out of the table but is
// written back by every save of its siblings, until a UDT takes its name.
TEST_F(UdtEngine, ARefusedStoredUdtIsKeptBySiblingSaves) {
  const Json broken = parse(R"({"name": "Ruim", "params": [{"name": "x", "type": "cor"}]})");
  Json list = colls->items()["default"]["udts"];
  list.push_back(broken);
  colls->items()["default"]["udts"] = list;
  colls->save();
  TagEngine fresh{parse(R"({"Normal": 1000})"), colls};
  EXPECT_FALSE(fresh.udts("default").contains("Ruim"));
  auto has_broken = [&] {
    for (const Json& d : stored_udts())
      if (d == broken) return true;
    return false;
  };
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"create a sibling", [&] { fresh.save_udt("default", parse(R"({"name": "Bomba"})")); }},
      {"change a sibling", [&] { fresh.save_udt("default", parse(R"({"name": "Bomba", "description": "d"})"), "Bomba"); }},
      {"rename a sibling", [&] { fresh.save_udt("default", parse(R"({"name": "Valvula"})"), "Bomba"); }},
      {"delete a sibling", [&] { fresh.delete_udt("default", "Valvula"); }},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_TRUE(has_broken()) << c.what << ": " << stored_udts().dump();
  }
  Json names = Json::array();
  for (const Json& d : stored_udts()) names.push_back(d["name"]);
  EXPECT_EQ(names, parse(R"(["Motor", "Ruim"])"));
  // Saving a valid UDT under its name (any case) replaces it.
  fresh.save_udt("default", parse(R"({"name": "RUIM"})"));
  EXPECT_FALSE(has_broken());
  names = Json::array();
  for (const Json& d : stored_udts()) names.push_back(d["name"]);
  EXPECT_EQ(names, parse(R"(["Motor", "RUIM"])"));
}

TEST_F(UdtEngine, APlaceHeldByATagIsFreeOnlyForTheMovingInstancesOwnMember) {
  engine.add_tag(parse(R"({"path": "Solta", "kind": "memory"})"));
  engine.add_instance(parse(R"({"path": "L/M1", "udt": "Motor"})"));
  struct Case {
    const char* path;
    std::optional<std::string> moving;
    const char* expected;
  };
  const Case cases[] = {
      {"[default]Solta", std::nullopt, "conflict: já existe uma tag em [default]Solta"},
      {"[default]Solta", "[default]L/M1", "conflict: já existe uma tag em [default]Solta"},
      {"[default]L/M1/Vel", std::nullopt, "conflict: já existe uma tag em [default]L/M1/Vel"},
      {"[default]L/M1/Vel", "[default]L/M1", ""},
      {"[default]Livre", std::nullopt, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal([&] { engine.check_free(c.path, c.moving); }), c.expected) << c.path;
}

TEST_F(UdtEngine, MissingVariablesAreListedOnceInTheOrderFirstNeeded) {
  engine.save_udt("default", parse(R"({"name": "Bomba",
    "params": [{"name": "Dev", "type": "device", "default": "CLP1"}, {"name": "Base", "type": "number", "default": 100}],
    "members": [
      {"name": "Corrente", "kind": "device", "datatype": "Float", "address": "{Base}",
       "source": {"device": "{Dev}", "variable": "{Instancia}_I"}},
      {"name": "Comum", "kind": "device", "datatype": "Bool", "address": "{Base+1}", "writable": false,
       "source": {"device": "{Dev}", "variable": "Comum"}},
      {"name": "SemEndereco", "kind": "device", "datatype": "Int", "source": {"device": "{Dev}", "variable": "Z"}},
      {"name": "SemDispositivo", "kind": "device", "datatype": "Int", "address": "7",
       "source": {"device": "", "variable": "Y"}},
      {"name": "Memoria", "datatype": "Int"}]})"));
  auto var = std::make_shared<Variable>();
  var->device = "CLP1";
  var->name = "P1_I";
  var->sim = Json::object();
  engine.variables().put(var);
  auto rec = [&](const char* path, const char* params) {
    return engine.clean_instance(parse(std::string(R"({"udt": "Bomba", "path": ")") + path +
                                       R"(", "params": )" + params + "}"));
  };
  struct Case {
    const char* what;
    std::vector<Json> insts;
    Json expected;
  };
  const Case cases[] = {
      {"no instance", {}, Json::array()},
      {"an existing variable is left out, another letter case is not",
       {rec("P1", "{}"), rec("p1", R"({"Base": 200})")},
       parse(R"([
         {"device": "CLP1", "name": "Comum", "address": "101", "var_type": "", "writable": false, "datatype": "Bool"},
         {"device": "CLP1", "name": "p1_I", "address": "200", "var_type": "", "writable": true, "datatype": "Float"}])")},
      {"a variable two instances need comes from the first",
       {rec("P2", R"({"Base": 300})"), rec("P3", R"({"Dev": "CLP2"})")},
       parse(R"([
         {"device": "CLP1", "name": "P2_I", "address": "300", "var_type": "", "writable": true, "datatype": "Float"},
         {"device": "CLP1", "name": "Comum", "address": "301", "var_type": "", "writable": false, "datatype": "Bool"},
         {"device": "CLP2", "name": "P3_I", "address": "100", "var_type": "", "writable": true, "datatype": "Float"},
         {"device": "CLP2", "name": "Comum", "address": "101", "var_type": "", "writable": false, "datatype": "Bool"}])")},
  };
  for (const Case& c : cases) EXPECT_EQ(engine.missing_variables(c.insts), c.expected) << c.what;
  EXPECT_EQ(refusal([&] { engine.missing_variables({rec("Q", R"({"Base": "x"})")}); }),
            "invalid: [default]Q: Base: valor não é número: 'x'");
}

}  // namespace
}  // namespace ox::tags
