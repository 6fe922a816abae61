// The tag API's read and write routes on a small fixture of memory,
// expression, reference and system tags, some guarded by read and write
// roles, served through the whole application in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/api/rest/fixture.hpp"
#include "orvantix/tags/versioned_map.hpp"

namespace ox::api {
namespace {

using namespace test_rest;

class RestTest : public RestFixture {
 protected:
  void SetUp() override {
    RestFixture::SetUp();
    add({R"({"path": "Area/gamma", "datatype": "Int", "value": 3})",
         R"({"path": "Area/Beta", "datatype": "Float", "value": 2.0})",
         R"({"path": "Area/alpha", "datatype": "Float", "value": 1.0})",
         R"({"path": "Secret", "datatype": "Float", "value": 4242.5,
             "read_roles": ["Supervisor"], "write_roles": ["Supervisor"]})",
         R"({"path": "WriteOnly", "datatype": "Float", "value": 7.0, "read_roles": ["Supervisor"]})",
         R"({"path": "Calc", "kind": "expression", "datatype": "Float", "expression": "{Area/alpha} * 2"})",
         R"({"path": "12345", "datatype": "Int", "value": 5})",
         R"({"path": "export", "datatype": "Int", "value": 9})",
         R"({"path": "Ref", "kind": "reference", "datatype": "Float", "reference": "Area/alpha", "writable": true})",
         R"({"path": "RefSecret", "kind": "reference", "datatype": "Float", "reference": "Secret", "writable": true})",
         R"({"path": "RefOff", "kind": "reference", "datatype": "Float", "reference": "Area/alpha"})",
         R"({"path": "[Plant]Line/Speed", "datatype": "Float", "value": 10.0})"});
    engine->add_system_tag("Server/Uptime", "Int", "", 1);
  }

  static std::vector<std::string> paths(const Json& arr) {
    std::vector<std::string> out;
    for (const auto& x : arr) out.push_back(x.at("path").get<std::string>());
    return out;
  }
  // The audit events, oldest first.
  Json audit_rows() {
    Json items = store->query(audit::QueryOptions{0, INT64_MAX / 2, std::nullopt, "", "", 5000, {}});
    std::reverse(items.begin(), items.end());
    return items;
  }
  Json value(const std::string& path) { return engine->get(std::string_view(path))->value; }
};

// --- frame -------------------------------------------------------------------------

TEST(RestFail, MapsTagErrorCodesToTheirStatusAndValueErrorsToBadValue) {
  struct Case {
    const char* code;
    int status;
  };
  for (const Case c : {Case{"not_found", 404}, {"conflict", 409}, {"forbidden", 403}, {"read_only", 400},
                       {"bad_value", 400}, {"bad_message", 400}, {"device_error", 400}, {"standby", 400},
                       {"disabled", 400}, {"whatever", 400}}) {
    Error e = fail(tags::TagError(c.code, "msg"));
    EXPECT_EQ(e.http_status(), c.status) << c.code;
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), "msg");
  }
  Error value = fail(std::invalid_argument("valor inválido"));
  EXPECT_EQ(value.http_status(), 400);
  EXPECT_EQ(value.code(), "bad_value");
  EXPECT_EQ(value.message(), "valor inválido");
}

TEST(RestFail, AFaultOfTheServerIsNeverAnsweredAsTheCallersError) {
  // In the handler that caught it, the fault goes on as it is, for the
  // application to log and answer 500.
  try {
    try {
      throw std::runtime_error("algo quebrou");
    } catch (const std::exception& e) {
      throw fail(e);
    }
  } catch (const Error& e) {
    ADD_FAILURE() << "answered as " << e.code() << " " << e.http_status();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "algo quebrou");
  }
  // Anywhere else it is the generic 500.
  Error other = fail(std::runtime_error("algo quebrou"));
  EXPECT_EQ(other.http_status(), 500);
  EXPECT_EQ(other.code(), "internal");
  EXPECT_EQ(other.message().find("algo quebrou"), std::string::npos);
}

TEST_F(RestTest, RequestChecksRunInTheirOrder) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* user;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"GET", "/api/tags", "", "", 401, "unauthenticated"},
      {"POST", "/api/tags/read", "xx", "", 422, ""},  // not JSON: refused before the session check
      {"POST", "/api/tags/read", "{}", "", 401, "unauthenticated"},
      {"POST", "/api/tags/read", "{}", "oper", 422, ""},
      {"POST", "/api/tags/read", R"({"paths": "Area/alpha"})", "oper", 422, ""},
      {"POST", "/api/tags/write", R"({"path": "Area/alpha"})", "oper", 422, ""},
      {"POST", "/api/tags/write", R"({"path": "Area/alpha", "value": 1})", "vis", 403, "forbidden"},
      {"POST", "/api/tags/write-many", R"({"writes": [{"path": "Area/alpha"}]})", "oper", 422, ""},
      {"POST", "/api/tags/snapshots", "[]", "oper", 422, ""},
      {"GET", "/api/tags?lite=talvez", "", "oper", 422, ""},
  };
  for (const auto& c : cases) {
    Reply r = raw_call(c.method, c.target, c.body, c.user);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    if (*c.code) {
      EXPECT_EQ(r.code(), c.code) << c.target;
      ASSERT_TRUE(r.body.is_object());
      EXPECT_EQ(r.body.size(), 1u) << "only detail at the top: " << r.raw;
    } else {
      EXPECT_TRUE(r.body.at("detail").is_array()) << r.raw;
    }
  }
  EXPECT_EQ(value("Area/alpha"), 1.0);
}

TEST_F(RestTest, NullValueIsAcceptedByTheWriteModel) {
  // The model lets null through; the tag's own conversion then judges it.
  Reply r = call("POST", "/api/tags/write", Json{{"path", "Area/alpha"}, {"value", nullptr}});
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.code(), "bad_value");
  EXPECT_EQ(r.message(), "valor inválido para Float: None");
  Json ev = audit_rows();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["kind"], "write_denied");
  EXPECT_TRUE(ev[0]["after"].is_null());
}

// --- listing -------------------------------------------------------------------------

TEST_F(RestTest, ListingFiltersAndSortsByLowerCasedPath) {
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> user_tags = {"[default]12345",     "[default]Area/alpha", "[default]Area/Beta",
                                              "[default]Area/gamma", "[default]Calc",       "[default]export",
                                              "[default]Ref",       "[default]RefOff",     "[default]RefSecret",
                                              "[default]Secret",    "[default]WriteOnly",  "[Plant]Line/Speed"};
  std::vector<std::string> with_system = user_tags;
  with_system.push_back("[System]Server/Uptime");
  const Case cases[] = {
      {"", with_system},
      {"?system=false", user_tags},
      {"?collection=%20plant%20", {"[Plant]Line/Speed"}},
      {"?collection=SYSTEM", {"[System]Server/Uptime"}},
      {"?collection=System&system=false", {}},
  };
  for (const auto& c : cases) {
    Reply r = call("GET", std::string("/api/tags") + c.query, Json(), "oper");
    ASSERT_EQ(r.status, 200) << c.query << r.raw;
    EXPECT_EQ(paths(r.body), c.expected) << c.query;
  }
}

TEST_F(RestTest, ListingIsCompactAndUnknownCollectionIs404) {
  Reply r = call("GET", "/api/tags?collection=Plant");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.raw.rfind("[{\"id\":", 0), 0u) << r.raw;
  EXPECT_EQ(r.raw.find(", "), std::string::npos);
  EXPECT_EQ(r.raw.find("\": "), std::string::npos);

  Reply bad = call("GET", "/api/tags?collection=%20Nope");
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(bad.code(), "not_found");
  EXPECT_EQ(bad.message(), "collection não encontrado:  Nope");
}

TEST_F(RestTest, ListingMasksWhatTheCallerMayNotRead) {
  for (const char* q : {"", "?lite=true"}) {
    Reply r = call("GET", std::string("/api/tags") + q, Json(), "oper");
    ASSERT_EQ(r.status, 200);
    for (const auto& t : r.body) {
      const std::string p = t["path"];
      const bool hidden = p == "[default]Secret" || p == "[default]WriteOnly" || p == "[default]RefSecret";
      EXPECT_EQ(t.contains("no_read"), hidden) << q << p;
      if (hidden) {
        EXPECT_TRUE(t.value("value", Json(0)).is_null()) << p;
        EXPECT_EQ(t.value("quality", ""), "Bad");
        EXPECT_EQ(t.value("error", ""), "sem permissão de leitura");
        EXPECT_EQ(t.value("datatype", ""), "Float") << "other keys keep their values";
      }
    }
    Reply sup = call("GET", std::string("/api/tags") + q, Json(), "sup");
    for (const auto& t : sup.body)
      if (t["path"] == "[default]Secret") EXPECT_EQ(t["value"], 4242.5) << q;
  }
}

TEST_F(RestTest, NonFiniteValuesDoNotBreakAnswers) {
  engine->get(std::string_view("Area/Beta"))->value = std::numeric_limits<double>::quiet_NaN();
  engine->get(std::string_view("Area/gamma"))->value = -std::numeric_limits<double>::infinity();
  for (const char* q : {"/api/tags", "/api/tags?lite=1", "/api/tags/Area/Beta"}) {
    Reply r = call("GET", q);
    ASSERT_EQ(r.status, 200) << q;
    EXPECT_EQ(r.raw.find("NaN"), std::string::npos) << q;
    EXPECT_EQ(r.raw.find("Infinity"), std::string::npos) << q;
  }
  Reply rd = call("POST", "/api/tags/read", Json{{"paths", {"Area/Beta", "Area/gamma"}}});
  ASSERT_EQ(rd.status, 200);
  EXPECT_TRUE(rd.body["values"][0]["value"].is_null());
  EXPECT_TRUE(rd.body["values"][1]["value"].is_null());
  Reply sn = call("POST", "/api/tags/snapshots", Json{{"paths", {"Area/Beta"}}});
  ASSERT_EQ(sn.status, 200);
  EXPECT_TRUE(sn.body[0]["value"].is_null());
}

// --- reads -------------------------------------------------------------------------

TEST_F(RestTest, ReadGivesOneEntryPerPathInOrder) {
  const std::int64_t ts = engine->get(std::string_view("Secret"))->timestamp;
  Reply r = call("POST", "/api/tags/read",
                 Json{{"paths", {" Area / alpha ", "area/alpha", "[default]Area/alpha", "Secret", "Area/alpha"}}},
                 "oper");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.body.size(), 1u);
  const Json& v = r.body["values"];
  ASSERT_EQ(v.size(), 5u);
  std::vector<std::string> keys;
  for (const auto& [k, x] : v[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "value", "quality", "timestamp"}));
  EXPECT_EQ(v[0]["path"], "[default]Area/alpha");
  EXPECT_EQ(v[0]["value"], 1.0);
  EXPECT_EQ(v[0]["quality"], "Good");
  EXPECT_EQ(v[1], json::parse(R"({"path":"area/alpha","error":"not_found","message":"tag não encontrada: area/alpha"})"));
  EXPECT_EQ(v[2]["path"], "[default]Area/alpha");
  EXPECT_EQ(v[3], (Json{{"path", "[default]Secret"},
                        {"value", nullptr},
                        {"quality", "Bad"},
                        {"timestamp", ts},
                        {"error", "forbidden"},
                        {"message", "seu perfil não pode ler [default]Secret"}}));
  EXPECT_EQ(v[4], v[0]);

  Reply empty = call("POST", "/api/tags/read", Json{{"paths", Json::array()}});
  EXPECT_EQ(empty.body, json::parse(R"({"values":[]})"));
}

TEST_F(RestTest, SnapshotsByIdAndPath) {
  const std::int64_t alpha = engine->get(std::string_view("Area/alpha"))->id;
  const std::int64_t digits = engine->get(std::string_view("12345"))->id;
  struct Case {
    Json body;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {Json::object(), {}},
      {Json{{"ids", {alpha}}, {"paths", {"Area/Beta", "[default]Area/alpha", "Nope"}}},
       {"[default]Area/alpha", "[default]Area/Beta"}},
      {Json{{"ids", {"1"}}, {"paths", {"Area/alpha", "[default]Area/alpha"}}}, {"[default]Area/alpha"}},
      {Json{{"ids", {"12345", 999999}}}, {"[default]12345"}},  // a digit text is a path
      {Json{{"paths", {digits, true, nullptr}}}, {"[default]12345"}},  // an integer is an id wherever it is
      {Json{{"ids", 5}, {"paths", "Area/alpha"}}, {}},
  };
  for (const auto& c : cases) {
    Reply r = call("POST", "/api/tags/snapshots", c.body, "oper");
    ASSERT_EQ(r.status, 200) << c.body.dump() << r.raw;
    EXPECT_EQ(paths(r.body), c.expected) << c.body.dump();
  }
  Reply masked = call("POST", "/api/tags/snapshots", Json{{"paths", {"Secret"}}}, "oper");
  EXPECT_EQ(masked.body[0]["no_read"], true);
}

TEST_F(RestTest, SnapshotsConsiderOnlyTheFirstFiftyThousandReferences) {
  Json ids = Json::array();
  for (int i = 0; i < 50000; ++i) ids.push_back(-1);
  Reply r = call("POST", "/api/tags/snapshots", Json{{"ids", ids}, {"paths", {"Area/alpha"}}});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  ids.erase(ids.size() - 1);
  r = call("POST", "/api/tags/snapshots", Json{{"ids", ids}, {"paths", {"Area/alpha"}}});
  EXPECT_EQ(paths(r.body), std::vector<std::string>{"[default]Area/alpha"});
}

TEST_F(RestTest, OneTagWithItsDefinition) {
  struct Case {
    const char* target;
    int status;
    const char* path;  // or the not-found message
  };
  const Case cases[] = {
      {"/api/tags/12345", 200, "[default]12345"},
      {"/api/tags/%5Bdefault%5DArea/alpha", 200, "[default]Area/alpha"},
      {"/api/tags/[Plant]Line/Speed", 200, "[Plant]Line/Speed"},
      {"/api/tags/[default]export", 200, "[default]export"},
      {"/api/tags/Area/Alpha", 404, "tag não encontrada: Area/Alpha"},
  };
  for (const auto& c : cases) {
    Reply r = call("GET", c.target);
    ASSERT_EQ(r.status, c.status) << c.target << r.raw;
    if (c.status == 200) {
      EXPECT_EQ(r.body["path"], c.path);
      EXPECT_EQ(r.body.back(), r.body["definition"]);
      EXPECT_EQ(r.body["definition"]["path"], c.path);
    } else {
      EXPECT_EQ(r.code(), "not_found");
      EXPECT_EQ(r.message(), c.path);
    }
  }
}

TEST_F(RestTest, OneTagTheCallerMayNotReadHidesValueAndInitialValue) {
  Reply r = call("GET", "/api/tags/Secret", Json(), "oper");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body["value"].is_null());
  EXPECT_EQ(r.body["no_read"], true);
  EXPECT_EQ(r.body["error"], "sem permissão de leitura");
  ASSERT_TRUE(r.body.contains("definition"));
  EXPECT_EQ(r.body.items().begin().key(), "id");
  EXPECT_EQ(std::prev(r.body.end()).key(), "definition");
  EXPECT_EQ(r.raw.find("4242.5"), std::string::npos) << r.raw;

  Reply sup = call("GET", "/api/tags/Secret", Json(), "sup");
  EXPECT_EQ(sup.body["value"], 4242.5);
  EXPECT_FALSE(sup.body.contains("no_read"));
}

// --- writes ------------------------------------------------------------------------

TEST_F(RestTest, SingleWriteOutcomes) {
  struct Case {
    const char* user;
    Json path;
    Json value;
    int status;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"oper", "Nope", 1, 404, "not_found", "tag não encontrada: Nope"},
      {"oper", "Secret", 1, 403, "forbidden", "seu perfil não pode escrever em [default]Secret"},
      {"oper", "RefSecret", 1, 403, "forbidden", "seu perfil não pode escrever em [default]RefSecret"},
      {"oper", "Calc", 1, 400, "read_only", "[default]Calc é uma tag de expressão: o valor é calculado (somente leitura)"},
      {"oper", "RefOff", 1, 400, "read_only",
       "[default]RefOff: a escrita desta referência está desligada (Escrita vai para a original)"},
      {"oper", "Area/gamma", "abc", 400, "bad_value", nullptr},
      {"oper", "Ref", "abc", 400, "bad_value", nullptr},
      {"admin", "[System]Server/Uptime", 1, 400, "read_only", "[System]Server/Uptime é uma tag de sistema (mantida pelo Server)"},
  };
  for (const auto& c : cases) {
    const auto before = audit_rows().size();
    Reply r = call("POST", "/api/tags/write", Json{{"path", c.path}, {"value", c.value}}, c.user);
    EXPECT_EQ(r.status, c.status) << c.path << r.raw;
    EXPECT_EQ(r.code(), c.code) << c.path;
    if (c.message) EXPECT_EQ(r.message(), c.message);
    Json ev = audit_rows();
    ASSERT_EQ(ev.size(), before + 1) << c.path;
    EXPECT_EQ(ev.back()["kind"], "write_denied");
    EXPECT_EQ(ev.back()["target"], c.path);
    EXPECT_EQ(ev.back()["detail"], r.message());
    EXPECT_EQ(ev.back()["after"], c.value);
    EXPECT_TRUE(ev.back()["before"].is_null());
  }
  EXPECT_EQ(value("Secret"), 4242.5);
  EXPECT_EQ(value("Area/alpha"), 1.0);
}

TEST_F(RestTest, CompletedWriteIsRecordedWithTheTagsOwnPath) {
  Reply r = call("POST", "/api/tags/write", Json{{"path", " Area / alpha "}, {"value", "5"}}, "oper");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["tag"]["value"], 5.0);
  EXPECT_TRUE(r.body["tag"]["value"].is_number_float());
  EXPECT_EQ(value("Area/alpha"), 5.0);
  Json ev = audit_rows();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["kind"], "write");
  EXPECT_EQ(ev[0]["target"], "[default]Area/alpha");
  EXPECT_EQ(ev[0]["before"], 1.0);
  EXPECT_EQ(ev[0]["after"], "5") << "the value as sent, text kept";
  EXPECT_EQ(ev[0]["user"], "oper");
}

TEST_F(RestTest, WriteOnlyCallerGetsTheMaskedTag) {
  Reply r = call("POST", "/api/tags/write", Json{{"path", "WriteOnly"}, {"value", 8}}, "oper");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_TRUE(r.body["tag"]["value"].is_null());
  EXPECT_EQ(r.body["tag"]["quality"], "Bad");
  EXPECT_EQ(r.body["tag"]["error"], "sem permissão de leitura");
  EXPECT_EQ(r.body["tag"]["no_read"], true);
  EXPECT_EQ(value("WriteOnly"), 8.0);
}

TEST_F(RestTest, ReferenceWritesThroughToItsTarget) {
  Reply r = call("POST", "/api/tags/write", Json{{"path", "Ref"}, {"value", 6}}, "oper");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["tag"]["path"], "[default]Ref");
  EXPECT_EQ(value("Area/alpha"), 6.0);
  Json ev = audit_rows();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["target"], "[default]Ref");
}

TEST_F(RestTest, ReferenceChainIsCutAfterNineHops) {
  // R1 -> R2 -> ... -> R10 -> Area/alpha
  for (int i = 10; i >= 1; --i) {
    std::string to = i == 10 ? "Area/alpha" : "R" + std::to_string(i + 1);
    engine->add_tag(Json{{"path", "R" + std::to_string(i)},
                         {"kind", "reference"},
                         {"datatype", "Float"},
                         {"reference", to},
                         {"writable", true}});
  }
  Reply ok = call("POST", "/api/tags/write", Json{{"path", "R2"}, {"value", 3}});
  EXPECT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(value("Area/alpha"), 3.0);
  Reply refused = call("POST", "/api/tags/write", Json{{"path", "R1"}, {"value", 4}});
  EXPECT_EQ(refused.status, 409) << refused.raw;
  EXPECT_EQ(refused.code(), "conflict");
  EXPECT_EQ(refused.message(), "[default]R10: referências demais em sequência");
  EXPECT_EQ(value("Area/alpha"), 3.0);
}

TEST_F(RestTest, StandbyRefusesWrites) {
  engine->standby = "servidor reserva";
  Reply r = call("POST", "/api/tags/write", Json{{"path", "Area/alpha"}, {"value", 3}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "standby");
  EXPECT_EQ(value("Area/alpha"), 1.0);
}

TEST_F(RestTest, WriteManyReportsEachElementInOrder) {
  Reply r = call("POST", "/api/tags/write-many",
                 json::parse(R"({"writes": [{"path": "Area/Beta", "value": 2.5}, {"path": "Calc", "value": 1},
                                            {"path": " Area/gamma ", "value": "3"}, {"path": "Area/gamma", "value": 4}]})"),
                 "oper");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body["results"],
            json::parse(R"J([{"path":"Area/Beta","ok":true},
               {"path":"Calc","ok":false,"code":"read_only","message":"[default]Calc é uma tag de expressão: o valor é calculado (somente leitura)"},
               {"path":" Area/gamma ","ok":true},{"path":"Area/gamma","ok":true}])J"));
  EXPECT_EQ(value("Area/Beta"), 2.5);
  EXPECT_EQ(value("Area/gamma"), 4);
  Json ev = audit_rows();
  ASSERT_EQ(ev.size(), 4u);
  const char* kinds[] = {"write", "write_denied", "write", "write"};
  const char* targets[] = {"Area/Beta", "Calc", " Area/gamma ", "Area/gamma"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ev[i]["kind"], kinds[i]) << i;
    EXPECT_EQ(ev[i]["target"], targets[i]) << i;
  }
  EXPECT_EQ(ev[2]["before"], 3);
  EXPECT_EQ(ev[3]["before"], 3) << "read after the previous element's write";
  EXPECT_EQ(ev[2]["after"], "3");

  Reply empty = call("POST", "/api/tags/write-many", Json{{"writes", Json::array()}});
  EXPECT_EQ(empty.body, json::parse(R"({"results":[],"ok":true})"));
  EXPECT_EQ(audit_rows().size(), 4u);
}

// --- scan classes -------------------------------------------------------------------

class RestScanTest : public RestTest {
 protected:
  void SetUp() override {
    RestTest::SetUp();
    engine->set_scan_class("Lenta", 5000);
    engine->set_scan_class("Push", 1000);
    for (const char* v : {"v1", "v2", "v3"}) add_var("CLP", v, "Lenta", false);
    add_var("Broker", "m1", "Push", true);
  }
  void add_var(const char* device, const char* name, const char* scan_class, bool mqtt) {
    auto v = std::make_shared<tags::Variable>();
    v->device = device;
    v->name = name;
    v->scan_class = scan_class;
    if (mqtt)
      v->mqtt = Json{{"topic", "t"}};
    else
      v->modbus = Json{{"address", 1}};
    engine->variables().put(v);
  }
  Json saved_classes() {
    return json::parse(test::read_file(dir / "config/server.json")).at("scan_classes");
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& [n, ms] : engine->scan_classes) out.push_back(n);
    return out;
  }
};

TEST_F(RestScanTest, ListShowsUseAndTheDefaultClass) {
  Reply r = call("GET", "/api/scan-classes", Json(), "vis");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, json::parse(R"([{"name":"Normal","ms":1000,"tags":0,"default":true},
                                     {"name":"Lenta","ms":5000,"tags":3,"default":false},
                                     {"name":"Push","ms":1000,"tags":0,"default":false}])"));
}

TEST_F(RestScanTest, PutChecksNameAndPeriodAndSavesOnlyWhatWasAccepted) {
  const std::string name_msg = "nome de Device Update Rate inválido (letras, números, _ e -)";
  const std::string range_msg = "taxa deve estar entre 50 ms e 3.600.000 ms";
  struct Case {
    std::string target;
    Json body;
    int status;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"Rapida", Json{{"ms", 49}}, 400, range_msg},
      {"Rapida", Json{{"ms", 3600001}}, 400, range_msg},
      {"Rapida", Json{{"ms", 50}}, 200, ""},
      {"Hora", Json{{"ms", 3600000}}, 200, ""},
      {"R%C3%A1pido_2", Json{{"ms", 200}}, 200, ""},
      {"a%20b", Json{{"ms", 200}}, 400, name_msg},
      {"a.b", Json{{"ms", 200}}, 400, name_msg},
      {std::string(41, 'x'), Json{{"ms", 200}}, 400, name_msg},
      {std::string(40, 'x'), Json{{"ms", 200}}, 200, ""},
      {"Lenta", Json{{"ms", 2000}}, 200, ""},
      {"Rapida", Json{{"ms", "abc"}}, 422, ""},
      {"Rapida", Json::object(), 422, ""},
  };
  for (const auto& c : cases) {
    const auto before = engine->scan_classes;
    Reply r = call("PUT", "/api/scan-classes/" + c.target, c.body);
    ASSERT_EQ(r.status, c.status) << c.target << " " << r.raw;
    if (c.status == 200) {
      EXPECT_EQ(r.body["ok"], true);
      EXPECT_EQ(r.body["ms"], c.body["ms"]);
      Json saved = saved_classes();
      EXPECT_EQ(saved.at(r.body["name"].get<std::string>()), c.body["ms"]) << c.target;
      EXPECT_EQ(saved.size(), engine->scan_classes.size());
    } else {
      EXPECT_EQ(engine->scan_classes, before) << c.target;
      if (!c.message.empty()) {
        EXPECT_EQ(r.code(), "bad_value");
        EXPECT_EQ(r.message(), c.message) << c.target;
      }
    }
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"Normal", "Lenta", "Push", "Rapida", "Hora", "Rápido_2",
                                               std::string(40, 'x')}))
      << "a changed class keeps its place, new ones come last";
  EXPECT_EQ(call("PUT", "/api/scan-classes/Rapida", Json{{"ms", 100}}, "oper").status, 403);
}

TEST_F(RestScanTest, DeleteRefusesWhatWouldLoseAClassInUse) {
  struct Case {
    const char* name;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"Nope", 404, "Device Update Rate não encontrado: Nope"},
      {"Lenta", 409, "Device Update Rate em uso por 3 variável(is), ex.: CLP/v1"},
      {"Push", 200, nullptr},  // used only by a pushed (MQTT) variable
      {"Normal", 200, nullptr},
  };
  for (const auto& c : cases) {
    Reply r = call("DELETE", std::string("/api/scan-classes/") + c.name);
    ASSERT_EQ(r.status, c.status) << c.name << r.raw;
    if (c.message) {
      EXPECT_EQ(r.message(), c.message);
    } else {
      EXPECT_EQ(r.body, json::parse(R"({"ok":true})"));
      EXPECT_FALSE(saved_classes().contains(c.name));
    }
  }
  engine->variables().clear();
  Reply last = call("DELETE", "/api/scan-classes/Lenta");
  EXPECT_EQ(last.status, 409);
  EXPECT_EQ(last.message(), "é preciso manter ao menos um Device Update Rate");
  EXPECT_EQ(names(), std::vector<std::string>{"Lenta"});
}

}  // namespace
}  // namespace ox::api
