// Tag definitions as CSV and JSON texts and their import: the exact export
// of a fixture, the reader's rules, the per-record import and the round trip
// of both forms through a fresh engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/tag_transfer.hpp"

namespace ox::tags {
namespace {

using json::parse;

std::string row(const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) out += (i ? ";" : "") + cells[i];
  return out + "\r\n";
}

const char* const kFixture[] = {
    R"({"path": "Area/alpha", "datatype": "Float", "value": 1.0, "deadband": 1.0, "eng_unit": "°C",
        "description": "a; b"})",
    R"({"path": "Area/Flag", "kind": "memory", "datatype": "Bool", "value": true, "persist": false})",
    R"({"path": "Calc", "kind": "expression", "datatype": "Float",
        "expression": {"code": "{Area/alpha} * 2", "interval_ms": 500}})",
    R"({"path": "Calc2", "kind": "expression", "datatype": "Float", "expression": {"code": "{Area/alpha} + 1"}})",
    R"({"path": "Notes", "datatype": "String", "value": "linha1\nlinha2", "enabled": false})",
    R"({"path": "Ref", "kind": "reference", "datatype": "Float", "reference": {"path": "Area/alpha"},
        "writable": true})",
    R"({"path": "Secret", "datatype": "Float", "value": 0.00001, "read_roles": ["Supervisor", "Admin"],
        "write_roles": ["Supervisor"], "custom": {"x": "ação"}})",
};

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : kFixture) engine.add_tag(parse(d));
  }
  TagEngine engine{parse(R"({"Normal": 1000})")};
};

TEST_F(TransferTest, CsvExportOfEveryKindOfRow) {
  const std::string expected =
      row({"path", "kind", "datatype", "deadband", "eng_unit", "description", "writable", "value", "device",
           "variable", "enabled", "format_string", "custom", "history", "alarms", "query", "udt", "params",
           "overrides", "write_roles", "expression", "reference", "read_roles", "persist"}) +
      row({"Area/alpha", "memory", "Float", "1.0", "°C", "\"a; b\"", "true", "1.0", "", "", "true", "", "", "", "",
           "", "", "", "", "", "", "", "", ""}) +
      row({"Area/Flag", "memory", "Bool", "", "", "", "true", "true", "", "", "true", "", "", "", "", "", "", "",
           "", "", "", "", "", "false"}) +
      row({"Calc", "expression", "Float", "", "", "", "true", "", "", "", "true", "", "", "", "", "", "", "", "",
           "", R"("{""code"": ""{Area/alpha} * 2"", ""interval_ms"": 500}")", "", "", ""}) +
      row({"Calc2", "expression", "Float", "", "", "", "true", "", "", "", "true", "", "", "", "", "", "", "", "",
           "", "{Area/alpha} + 1", "", "", ""}) +
      row({"Notes", "memory", "String", "", "", "", "true", "\"linha1\nlinha2\"", "", "", "false", "", "", "", "",
           "", "", "", "", "", "", "", "", ""}) +
      row({"Ref", "reference", "Float", "", "", "", "true", "", "", "", "true", "", "", "", "", "", "", "", "", "",
           "", "Area/alpha", "", ""}) +
      row({"Secret", "memory", "Float", "", "", "", "true", "1e-05", "", "", "true", "", R"("{""x"": ""ação""}")",
           "", "", "", "", "", "", "Supervisor", "", "", "Supervisor|Admin", ""});
  EXPECT_EQ(export_csv(engine), expected);
}

TEST_F(TransferTest, InstanceRowsAndEmptyExports) {
  const Json defs = parse(R"([
    {"path": "[default]P1", "kind": "instance", "udt": "Pump", "description": "x", "values": {"a": 1}},
    {"path": "[default]P2", "kind": "instance", "udt": "Pump", "params": {"n": 2}, "overrides": {"a": {"eng_unit": "m"}}}
  ])");
  EXPECT_EQ(csv_text(defs),
            row({"path", "kind", "datatype", "deadband", "eng_unit", "description", "writable", "value", "device",
                 "variable", "enabled", "format_string", "custom", "history", "alarms", "query", "udt", "params",
                 "overrides", "write_roles", "expression", "reference", "read_roles", "persist"}) +
                row({"[default]P1", "instance", "", "", "", "x", "", "", "", "", "", "", "", "", "", "", "Pump", "{}",
                     "", "", "", "", "", ""}) +
                row({"[default]P2", "instance", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "Pump",
                     R"("{""n"": 2}")", R"("{""a"": {""eng_unit"": ""m""}}")", "", "", "", "", ""}));
  TagEngine empty(parse(R"({"Normal": 1000})"));
  EXPECT_EQ(export_json(empty), "[]");
  EXPECT_EQ(export_csv(empty).find("\r\n"), export_csv(empty).size() - 2);
  EXPECT_EQ(json_text(parse(R"([{"path": "Á", "v": 1.0}])")), "[\n  {\n    \"path\": \"Á\",\n    \"v\": 1.0\n  }\n]");
}

TEST_F(TransferTest, CsvRoundTripThroughAFreshEngineIsByteIdentical) {
  const std::string csv = export_csv(engine);
  TagEngine fresh(parse(R"({"Normal": 1000})"));
  Json result = import_defs(fresh, parse_csv("\xEF\xBB\xBF" + csv));
  EXPECT_EQ(result.dump(), R"({"created":7,"updated":0,"errors":[]})");
  EXPECT_EQ(export_csv(fresh), csv);
  EXPECT_EQ(fresh.get(std::string_view("Secret"))->value, 1e-05);
  EXPECT_EQ(fresh.get(std::string_view("Notes"))->value, "linha1\nlinha2");
  EXPECT_FALSE(fresh.get(std::string_view("Area/Flag"))->persist);
  EXPECT_EQ(fresh.get(std::string_view("Secret"))->read_roles, (std::vector<std::string>{"Supervisor", "Admin"}));

  // Back into the engine it came from: every row changes its tag.
  result = import_defs(engine, parse_csv(csv));
  EXPECT_EQ(result.dump(), R"({"created":0,"updated":7,"errors":[]})");
  EXPECT_EQ(engine.all_tags().size(), 7u);
}

TEST_F(TransferTest, JsonRoundTrip) {
  const std::string text = export_json(engine);
  TagEngine fresh(parse(R"({"Normal": 1000})"));
  Json result = import_defs(fresh, parse(text));
  EXPECT_EQ(result.dump(), R"({"created":7,"updated":0,"errors":[]})");
  EXPECT_EQ(export_json(fresh), text);
  EXPECT_EQ(import_defs(engine, parse(text))["updated"], 7);
}

TEST(CsvReader, RowsBecomeRecords) {
  struct Case {
    const char* name;
    std::string text;
    const char* records;
  };
  const Case cases[] = {
      {"empty text", "", "[]"},
      {"byte-order marks and a header alone", "\xEF\xBB\xBF\xEF\xBB\xBFpath;kind\r\n", "[]"},
      {"only blanks", "  \r\n", "[]"},
      {"commas in the header choose the separator; decimal comma",
       "path,kind,deadband\nA,memory,\"0,5\"\n",
       R"([{"path":"A","kind":"memory","datatype":"Float","deadband":0.5,"value":null}])"},
      {"a single column reads with ';'", "path\nA;x\n",
       R"([{"path":"A","kind":"memory","datatype":"Float","value":null}])"},
      {"tie of separators gives ';'", "path;kind,x\nA;memory,x\n",
       R"([{"path":"A","kind":"memory","datatype":"Float","value":null}])"},
      {"instance row, kind in any case", "path;kind;udt;params;overrides;description;value\nI1;INSTANCE;Pump;{\"a\": 1};x;desc;9\n",
       R"([{"path":"I1","kind":"instance","udt":"Pump","params":{"a":1},"overrides":"inválido","description":"desc"}])"},
      {"device row: null datatype, writable words",
       "path;kind;datatype;device;variable;writable;persist;value\nD;device;;PLC;v1;Sim;false;3\nE;device;Int;;;x;;\n",
       R"([{"path":"D","kind":"device","datatype":null,"source":{"device":"PLC","variable":"v1"},"writable":true},)"
       R"({"path":"E","kind":"device","datatype":"Int","source":{"device":"","variable":""},"writable":false}])"},
      {"expression rows: braced code and a JSON record",
       "path;kind;expression;value;writable\nE;expression;{X};5;true\nF;expression;\"{\"\"code\"\": \"\"1\"\", \"\"interval_ms\"\": 9}\";;\n",
       R"([{"path":"E","kind":"expression","datatype":"Float","expression":{"code":"{X}"}},)"
       R"({"path":"F","kind":"expression","datatype":"Float","expression":{"code":"1","interval_ms":9}}])"},
      {"reference and query rows", "path;kind;reference;query\nR;reference;A/b;\nQ;query;;\nQ2;query;;{bad\n",
       R"([{"path":"R","kind":"reference","datatype":"Float","reference":{"path":"A/b"}},)"
       R"({"path":"Q","kind":"query","datatype":"Float","query":{}},)"
       R"({"path":"Q2","kind":"query","datatype":"Float","query":{}}])"},
      {"switch words, roles, JSON cells",
       "path;enabled;persist;custom;alarms;read_roles;kind\nA;NÃO;0;{bad;[];a|b;\nB;x;;;;;Memory\n",
       R"([{"path":"A","kind":"memory","datatype":"Float","value":null,"enabled":false,"read_roles":"a|b",)"
       R"("persist":false,"custom":"inválido","alarms":[]},)"
       R"({"path":"B","kind":"Memory","datatype":"Float","value":null,"enabled":true}])"},
      {"rows without a path keep their place; empty lines do not count",
       "path;kind\n\nA;memory\n   ;memory\n;x\n",
       R"([{"path":"A","kind":"memory","datatype":"Float","value":null},{},{}])"},
      {"quoted cells hold separators, quotes and line breaks; cells are trimmed",
       "path;description\r\n\" A \";\"x;\"\"y\"\"\r\nz\"  \r\n",
       R"([{"path":"A","kind":"memory","datatype":"Float","description":"x;\"y\"\r\nz","value":null}])"},
      {"short rows, extra cells, a repeated column (the later wins), columns in any order",
       "description;path;description\nd1;A\nd1;B;d2;extra\n",
       R"([{"path":"A","kind":"memory","datatype":"Float","value":null},)"
       R"({"path":"B","kind":"memory","datatype":"Float","description":"d2","value":null}])"},
      {"a blank first line is the header", "\npath;kind\nA;memory\n", "[{},{}]"},
      {"a quote never closed runs to the end", "path;description\nA;\"open;\nmore", 
       R"([{"path":"A","kind":"memory","datatype":"Float","description":"open;\nmore","value":null}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_csv(c.text).dump(), parse(c.records).dump());
  }
}

TEST(CsvReader, RefusesTheWholeText) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"path;deadband\nA;1\nB;abc\n", "could not convert string to float: 'abc'"},
      {"path;deadband\nA;1e\n", "could not convert string to float: '1e'"},
      {"path\rA\r", "quebra de linha só com CR fora de aspas (use CR LF ou LF)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_csv(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(CellForms, TextAndNumberForms) {
  const std::pair<Json, const char*> texts[] = {
      {nullptr, ""},       {true, "true"},       {-3, "-3"},          {5.0, "5.0"},
      {0.5, "0.5"},        {1e-05, "1e-05"},     {1e16, "1e+16"},     {"ação", "ação"},
  };
  for (const auto& [v, t] : texts) EXPECT_EQ(fmt_cell(v), t) << v.dump();
  EXPECT_EQ(expr_cell(nullptr), "");
  EXPECT_EQ(expr_cell(parse(R"({"code": "1", "interval_ms": 0})")), "1");
  EXPECT_EQ(expr_cell(parse(R"({"interval_ms": 0})")), "");
  EXPECT_EQ(num_cell(" -1,5e3 "), -1500.0);
  EXPECT_EQ(num_cell(""), std::nullopt);
  EXPECT_THROW(num_cell("inf"), std::invalid_argument);
}

TEST_F(TransferTest, ImportReportsRefusedRecordsAndGoesOn) {
  const Json defs = parse(R"([
    5,
    {"description": "no path"},
    {"path": "area/ALPHA", "description": "same tag, other case"},
    {"path": "New1", "datatype": "Int", "value": 1},
    {"path": "new1", "description": "created above"},
    {"path": "Bad", "custom": "inválido"},
    {"path": "Calc", "kind": "expression", "expression": {"code": "{Calc} + 1"}},
    {"path": "[default]P1", "kind": "instance", "udt": "Pump"},
    {"path": "Blocked", "datatype": "Int"}
  ])");
  Json result = import_defs(engine, defs, [](const Json& path, std::optional<std::int64_t>) {
    if (path == "Blocked") throw TagError("conflict", "bloqueado: " + path.get<std::string>());
  });
  EXPECT_EQ(result["created"], 1);
  EXPECT_EQ(result["updated"], 2);
  std::vector<std::string> errors;
  for (const auto& e : result["errors"]) errors.push_back(e.dump());
  EXPECT_EQ(errors[0], R"({"line":1,"path":null,"error":"linha sem 'path'"})");
  EXPECT_EQ(errors[1], R"({"line":2,"path":null,"error":"linha sem 'path'"})");
  ASSERT_EQ(errors.size(), 6u) << result.dump();
  EXPECT_EQ(result["errors"][2]["line"], 6);
  EXPECT_EQ(result["errors"][2]["path"], "Bad");
  EXPECT_EQ(result["errors"][3]["error"], "referência circular: [default]Calc → [default]Calc");
  // An instance of a UDT the collection lacks is the engine's refusal.
  EXPECT_EQ(result["errors"][4]["line"], 8);
  EXPECT_EQ(result["errors"][4]["path"], "[default]P1");
  EXPECT_NE(result["errors"][4]["error"].get<std::string>().find("Pump"), std::string::npos) << result.dump();
  EXPECT_FALSE(engine.instances().contains("[default]P1"));
  EXPECT_EQ(errors[5], R"({"line":9,"path":"Blocked","error":"bloqueado: Blocked"})");
  // The differently written path changed the one tag rather than adding one.
  EXPECT_EQ(engine.get(std::string_view("[default]area/ALPHA"))->description, "same tag, other case");
  EXPECT_EQ(engine.tags_by_path().find("[default]Area/alpha"), nullptr);
  // A later record in another letter case changes the tag an earlier one created.
  EXPECT_EQ(engine.get(std::string_view("new1"))->description, "created above");
  EXPECT_EQ(engine.get(std::string_view("new1"))->value, 1);
}

// UDT instances among the definitions: a UDT "Pump" whose member "a" takes
// the parameter N and whose member "b" is a plain memory value.
class InstanceTransfer : public ::testing::Test {
 protected:
  static constexpr const char* kPump = R"({"name": "Pump",
    "params": [{"name": "N", "type": "number", "default": 1}],
    "members": [{"name": "a", "datatype": "Int", "value": "{N}"}, {"name": "b", "datatype": "Float", "value": 0.5}]})";
  void SetUp() override {
    for (TagEngine* e : {&engine, &fresh}) e->save_udt("default", parse(kPump));
    engine.add_tag(parse(R"({"path": "Linha/alpha", "datatype": "Float", "value": 1.0})"));
    engine.add_instance(parse(R"({"path": "Linha/P1", "udt": "Pump", "params": {"N": 3}, "description": "bomba"})"));
    engine.update_tag(Json("Linha/P1/b"), parse(R"({"value": 7.5})"));
  }
  Json def_of(TagEngine& e, const char* path) { return e.instance_def(*e.get_instance(Json(path))); }
  TagEngine engine{parse(R"({"Normal": 1000})")};
  TagEngine fresh{parse(R"({"Normal": 1000})")};
};

TEST_F(InstanceTransfer, ExportsRoundTripThroughAFreshEngine) {
  // JSON carries the member values; CSV leaves them out.
  const std::string text = export_json(engine);
  EXPECT_EQ(import_defs(fresh, parse(text)).dump(), R"({"created":2,"updated":0,"errors":[]})");
  EXPECT_EQ(export_json(fresh), text);
  EXPECT_EQ(fresh.get(std::string_view("Linha/P1/b"))->value, 7.5);
  EXPECT_EQ(fresh.get(std::string_view("Linha/P1/a"))->value, 3);

  // Back into the engine it came from: the instance row changes the instance.
  const std::string csv = export_csv(engine);
  EXPECT_NE(csv.find("\r\n[default]Linha/P1;instance;;;;bomba;;;;;;;;;;;Pump;\"{\"\"N\"\": 3}\";"), std::string::npos) << csv;
  for (const Json& defs : {parse_csv(csv), parse(text)}) {
    EXPECT_EQ(import_defs(engine, defs).dump(), R"({"created":0,"updated":2,"errors":[]})");
    EXPECT_EQ(engine.instances().size(), 1u);
    EXPECT_EQ(engine.get(std::string_view("Linha/P1/b"))->value, 7.5);
  }
}

TEST_F(InstanceTransfer, InstanceRowsCreateOrChangeWithoutRegardToLetterCase) {
  const std::string csv =
      "path;kind;udt;params;overrides;description\r\n"
      "[DEFAULT]linha/p1;Instance;Pump;\"{\"\"N\"\": 4}\";;nova\r\n"   // the existing one
      "[DEFAULT]Novo/P2;instance;Pump;;;\r\n"                              // a new one ...
      "[default]novo/p2;instance;Pump;\"{\"\"N\"\": 8}\";;\r\n"          // ... changed by a later row
      "Novo/P3;instance;Nada;;;\r\n";
  Json result = import_defs(engine, parse_csv(csv));
  EXPECT_EQ(result["created"], 1);
  EXPECT_EQ(result["updated"], 2);
  ASSERT_EQ(result["errors"].size(), 1u) << result.dump();
  EXPECT_EQ(result["errors"][0]["line"], 4);
  EXPECT_EQ(result["errors"][0]["path"], "Novo/P3");
  EXPECT_EQ(result["errors"][0]["error"], "[default]Novo/P3: UDT não existe: Nada");
  EXPECT_EQ(def_of(engine, "[default]Linha/P1")["params"], parse(R"({"N": 4})"));
  EXPECT_EQ(def_of(engine, "[default]Linha/P1")["description"], "nova");
  EXPECT_EQ(engine.get(std::string_view("Linha/P1/b"))->value, 7.5);
  EXPECT_EQ(def_of(engine, "[default]Novo/P2")["params"], parse(R"({"N": 8})"));
  EXPECT_EQ(engine.instances().size(), 2u);

  // A record for an existing instance does not apply its values; one for a
  // new instance is taken whole.
  result = import_defs(engine, parse(R"([
    {"path": "LINHA/P1", "kind": "instance", "udt": "Pump", "values": {"b": 1.25}},
    {"path": "Novo/P4", "kind": "instance", "udt": "Pump", "values": {"b": 2.25}}])"));
  EXPECT_EQ(result.dump(), R"({"created":1,"updated":1,"errors":[]})");
  EXPECT_EQ(engine.get(std::string_view("Linha/P1/b"))->value, 7.5);
  EXPECT_EQ(def_of(engine, "[default]Linha/P1")["params"], parse(R"({"N": 4})"));
  EXPECT_EQ(engine.get(std::string_view("Novo/P4/b"))->value, 2.25);
}

}  // namespace
}  // namespace ox::tags
