#include "orvantix/tags/snapshots.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvantix/tags/engine.hpp"

namespace ox::tags {
namespace {

using json::parse;

TEST(SnapshotTest, MemoryTagSnapshotsHaveTheirExactShape) {
  TagEngine engine(parse(R"({"Normal": 1000})"));
  TagPtr t = engine.add_tag(parse(R"({"path": "Pasta/T1", "value": 1.5, "eng_unit": "°C"})"), false);
  t->timestamp = 1700000000123;
  EXPECT_EQ(json::dump_compact(t->snapshot()),
            R"({"id":1,"path":"[default]Pasta/T1","collection":"default","kind":"memory","datatype":"Float",)"
            R"("scan_class":"Normal","deadband":0.0,"eng_unit":"°C","description":"","writable":true,"value":1.5,)"
            R"("quality":"Good","timestamp":1700000000123,"enabled":true,"format_string":"","write_roles":[],)"
            R"("read_roles":[],"custom":{},"history":null,"alarms":null,"default_value":1.5,"persist":true})");
  EXPECT_EQ(json::dump_compact(mask_snapshot(t->lite_snapshot())),
            R"({"id":1,"path":"[default]Pasta/T1","collection":"default","kind":"memory","datatype":"Float",)"
            R"("eng_unit":"°C","description":"","writable":true,"value":null,"quality":"Bad",)"
            R"("timestamp":1700000000123,"enabled":true,"error":"sem permissão de leitura","no_read":true})");
  // The masked full snapshot hides the configured initial value as well.
  const Json masked = mask_snapshot(t->snapshot());
  EXPECT_TRUE(masked["default_value"].is_null());
  EXPECT_TRUE(masked["value"].is_null());
  EXPECT_EQ(t->snapshot()["default_value"], 1.5);
}

TEST(SnapshotTest, ErrorAndOptionalKeysFollowKindAndState) {
  TagEngine engine(parse(R"({"Normal": 1000})"));
  TagPtr e = engine.add_tag(parse(R"({"path": "E", "kind": "expression", "expression": "1",
      "history": {"enabled": true}, "alarms": [{"name": "a"}], "format_string": "0.0"})"), false);
  const Json full = e->snapshot();
  EXPECT_EQ(full["expression"], parse(R"({"code": "1"})"));
  EXPECT_EQ(full["error"], "aguardando o cálculo");
  const Json lite = e->lite_snapshot();
  std::vector<std::string> keys;
  for (const auto& [k, v] : lite.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "collection", "kind", "datatype", "eng_unit", "description",
                                            "writable", "value", "quality", "timestamp", "enabled", "format_string",
                                            "error", "alarms_n", "historized"}));
  TagPtr m = engine.add_tag(parse(R"({"path": "M", "enabled": false})"), false);
  EXPECT_EQ(m->snapshot()["error"], "tag desabilitada");
  m->enabled = true;
  m->error.reset();
  EXPECT_FALSE(m->snapshot().contains("error"));
  TagPtr d = engine.add_tag(parse(R"({"path": "D", "kind": "device", "source": "P::v",
      "history": {"enabled": false}})"), false, false);
  EXPECT_TRUE(d->snapshot()["variable"].is_null());
  EXPECT_EQ(d->lite_snapshot()["source"], parse(R"({"device": "P", "variable": "v"})"));
  EXPECT_FALSE(d->lite_snapshot().contains("historized"));
}

TEST(SnapshotTest, VariableRowsFollowTheirBlock) {
  Variable mb;
  mb.device = "PLC1";
  mb.name = "HR1";
  mb.modbus = parse(R"({"address": 0, "data_type": "float32", "byte_order": null, "unit_id": ""})");
  EXPECT_EQ(json::dump_compact(mb.to_def()),
            R"({"name":"HR1","datatype":"Float","scan_class":"Normal","address":0,"data_type":"float32","writable":false})");
  EXPECT_EQ(json::dump_compact(mb.summary()),
            R"({"device":"PLC1","name":"HR1","scan_class":"Normal","datatype":"Float","writable":false,)"
            R"("type":"modbus","address":0,"data_type":"float32","byte_order":null,"unit_id":""})");
  Variable sim;
  sim.device = "SIM1";
  sim.name = "Rampa";
  sim.sim = parse(R"({"func": "ramp"})");
  std::vector<std::string> keys;
  const Json snap = sim.snapshot();
  for (const auto& [k, v] : snap.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "datatype", "scan_class", "func", "device", "type", "writable",
                                            "value", "quality", "timestamp", "error"}));
  EXPECT_FALSE(sim.to_def().contains("writable"));
}

TEST(WriteChainTest, FollowsReferencesUntilALoopOrSixteenTags) {
  auto make = [](const char* kind) {
    auto t = std::make_shared<Tag>();
    t->kind = kind;
    return t;
  };
  TagPtr a = make("reference"), b = make("reference");
  a->_orig = b;
  b->_orig = a;
  EXPECT_EQ(write_chain(a), (std::vector<TagPtr>{a, b}));

  std::vector<TagPtr> refs;
  for (int i = 0; i < 20; ++i) refs.push_back(make("reference"));
  for (int i = 0; i + 1 < 20; ++i) refs[i]->_orig = refs[i + 1];
  EXPECT_EQ(write_chain(refs[0]).size(), 16u);

  TagPtr lone = make("reference");
  EXPECT_EQ(write_chain(lone), std::vector<TagPtr>{lone});
  TagPtr mem = make("memory");
  mem->read_roles = {"op"};
  lone->_orig = mem;
  EXPECT_TRUE(read_limited(lone));
  EXPECT_FALSE(read_limited(b));
}

TEST(CleanRolesTest, SplitsTrimsAndDropsRepeats) {
  EXPECT_EQ(clean_roles(" a , A| a ,"), (std::vector<std::string>{"a", "A"}));
  for (const Json& v : {Json(), Json(""), parse("[]"), Json(0), Json(false), Json(42), parse("{}"), Json(true)})
    EXPECT_TRUE(clean_roles(v).empty()) << v.dump();
  EXPECT_EQ(clean_roles(parse(R"([" x ", 5, "x"])")), (std::vector<std::string>{"x", "5"}));
  std::string long_role;
  for (int i = 0; i < 70; ++i) long_role += "é";
  const auto cut = clean_roles(Json(long_role));
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].size(), 128u);  // 64 two-byte characters, never half of one
}

}  // namespace
}  // namespace ox::tags
