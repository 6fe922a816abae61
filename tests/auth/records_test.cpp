// Auth records, project lists, the policy settings and token carriers.
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvantix/auth/model.hpp"
#include "orvantix/base/json.hpp"

namespace ox::auth {
namespace {

std::vector<std::string> record_keys(const Json& o) {
  std::vector<std::string> k;
  for (const auto& [key, v] : o.items()) k.push_back(key);
  return k;
}

TEST(AuthRecords, PersistedUserHasNineKeysAndNetworkOnlyWhenBound) {
  User u;
  u.username = "Maria";
  const std::vector<std::string> nine = {"username",     "name",         "roles",
                                         "password_hash", "enabled",     "must_change_password",
                                         "last_login",   "password_changed", "password_history"};
  Json rec = u.to_record();
  EXPECT_EQ(record_keys(rec), nine);
  EXPECT_TRUE(rec["last_login"].is_null());
  EXPECT_TRUE(rec["password_changed"].is_null());

  u.network = "EMPRESA";
  rec = u.to_record();
  auto ten = nine;
  ten.push_back("network");
  EXPECT_EQ(record_keys(rec), ten);

  // Reading back ignores keys that are no fields and keeps the network.
  rec["theme"] = "dark";
  User back = User::from_record(rec);
  EXPECT_EQ(back.username, "Maria");
  EXPECT_EQ(back.network, "EMPRESA");
  EXPECT_EQ(back.to_record(), u.to_record());
}

TEST(AuthRecords, StoredRecordWithoutNameOrWithWrongFieldIsRefused) {
  EXPECT_THROW(User::from_record(Json::parse(R"({"name":"x"})")), Error);
  EXPECT_THROW(User::from_record(Json::parse(R"({"username":"x","roles":"Operador"})")), Error);
  EXPECT_THROW(User::from_record(Json::parse(R"({"username":"x","enabled":"sim"})")), Error);
}

TEST(AuthRecords, SpecialUsersAreRecognisedByWhatTheyAreNotByName) {
  EXPECT_TRUE(ANONYMOUS_ADMIN.is_anonymous_admin());
  EXPECT_EQ(ANONYMOUS_ADMIN.username(), "anonimo");
  EXPECT_EQ(ANONYMOUS_ADMIN.user().name, "Sem login");
  EXPECT_TRUE(SYSTEM_USER.is_system_user());
  EXPECT_EQ(SYSTEM_USER.username(), "__agendador__");
  EXPECT_EQ(SYSTEM_USER.user().roles, std::vector<std::string>{"Administrador"});

  auto stored = std::make_shared<User>();
  stored->username = "anonimo";
  EXPECT_FALSE(UserView(stored).is_special());
}

TEST(AuthRecords, CleanProjects) {
  struct Case {
    const char* in;
    std::optional<std::vector<std::string>> out;
  };
  const Case cases[] = {
      {"null", std::nullopt},
      {R"("*")", std::nullopt},
      {R"("P1")", std::nullopt},
      {"3", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {"[]", std::vector<std::string>{}},
      {R"([" Linha 2", "linha 1", "", "Linha 2"])", std::vector<std::string>{"linha 1", "Linha 2"}},
      {R"(["b", "A", "a"])", std::vector<std::string>{"A", "a", "b"}},
      {R"([" ", "ETA", "ETA "])", std::vector<std::string>{"ETA"}},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_projects(Json::parse(c.in)), c.out) << c.in;
}

TEST(AuthRecords, DefaultRolesAndUpgradeTable) {
  EXPECT_EQ(DEFAULT_ROLES[0].permissions, ALL_PERMS);
  EXPECT_EQ(ALL_PERMS.size(), 14u);
  EXPECT_EQ(DEFAULT_ROLES[4].permissions.ids(), (std::vector<std::string>{"read", "reports"}));
  EXPECT_EQ(DEFAULT_ROLES[2].permissions.ids(),
            (std::vector<std::string>{"ack_alarms", "read", "reports", "write_notes", "write_tags"}));
  EXPECT_TRUE(is_builtin_role("Operador"));
  EXPECT_FALSE(is_builtin_role("operador"));
  EXPECT_EQ(perm_label("shelve_alarms"), "Arquivar alarmes (tirar da lista por um tempo, com motivo)");
  // Ids come out in code-point order whatever the catalogue order.
  PermSet p{"write_db", "admin", "read"};
  EXPECT_EQ(p.ids(), (std::vector<std::string>{"admin", "read", "write_db"}));
  EXPECT_FALSE(p.insert("fly"));
}

TEST(AuthRecords, CleanPolicy) {
  struct Case {
    const char* data;
    const char* error;  // nullptr: accepted
    std::function<bool(const Policy&)> check;
  };
  const Case cases[] = {
      {"{}", nullptr, [](const Policy& p) { return p == POLICY_DEFAULTS; }},
      {R"({"min_length":3})", "min_length: entre 4 e 64", nullptr},
      {R"({"min_length":65})", "min_length: entre 4 e 64", nullptr},
      {R"({"min_length":4})", nullptr, [](const Policy& p) { return p.min_length == 4; }},
      {R"({"min_length":64})", nullptr, [](const Policy& p) { return p.min_length == 64; }},
      {R"({"min_length":6.9})", nullptr, [](const Policy& p) { return p.min_length == 6; }},
      {R"({"min_length":" 8 "})", nullptr, [](const Policy& p) { return p.min_length == 8; }},
      {R"({"min_length":"7.5"})", "valor inválido: min_length", nullptr},
      {R"({"min_length":[8]})", "valor inválido: min_length", nullptr},
      {R"({"min_length":true,"lock_after":0})", "min_length: entre 4 e 64", nullptr},
      {R"({"session_hours":0.05})", "session_hours: entre 0.1 e 720", nullptr},
      {R"({"session_hours":0.1})", nullptr, [](const Policy& p) { return p.session_hours == 0.1; }},
      {R"({"session_hours":720})", nullptr, [](const Policy& p) { return p.session_hours == 720.0; }},
      {R"({"session_hours":1.5})", nullptr, [](const Policy& p) { return p.session_hours == 1.5; }},
      {R"({"session_hours":"nan"})", "session_hours: entre 0.1 e 720", nullptr},
      {R"({"session_hours":"abc"})", "valor inválido: session_hours", nullptr},
      {R"({"history":25})", "history: entre 0 e 24", nullptr},
      {R"({"lock_after":0})", "lock_after: entre 1 e 100", nullptr},
      {R"({"lock_minutes":1441})", "lock_minutes: entre 1 e 1440", nullptr},
      {R"({"max_age_days":3651})", "max_age_days: entre 0 e 3650", nullptr},
      {R"({"max_age_days":0})", nullptr, [](const Policy& p) { return p.max_age_days == 0; }},
      {R"({"max_age_days":1e300})", "max_age_days: entre 0 e 3650", nullptr},
      {R"({"require_symbol":"no"})", nullptr, [](const Policy& p) { return p.require_symbol; }},
      {R"({"require_symbol":0})", nullptr, [](const Policy& p) { return !p.require_symbol; }},
      {R"({"require_upper":""})", nullptr, [](const Policy& p) { return !p.require_upper; }},
      {R"({"rules":"x","zones":[],"min_length":null})", nullptr,
       [](const Policy& p) { return p == POLICY_DEFAULTS; }},
      // The first bad key in the order given decides.
      {R"({"lock_after":0,"history":99})", "lock_after: entre 1 e 100", nullptr},
  };
  for (const auto& c : cases) {
    const Json data = Json::parse(c.data);
    if (c.error) {
      try {
        clean_policy(data);
        ADD_FAILURE() << c.data << " accepted";
      } catch (const AuthError& e) {
        EXPECT_EQ(e.code(), "bad_value") << c.data;
        EXPECT_EQ(e.message(), c.error) << c.data;
      }
    } else {
      EXPECT_TRUE(c.check(clean_policy(data))) << c.data;
    }
  }
}

TEST(AuthRecords, CleanPolicyKeepsBaseForKeysNotGiven) {
  Policy base;
  base.history = 3;
  base.session_hours = 12;
  Policy p = clean_policy(Json::parse(R"({"min_length":10})"), &base);
  EXPECT_EQ(p.min_length, 10);
  EXPECT_EQ(p.history, 3);
  EXPECT_EQ(p.session_hours, 12.0);
  EXPECT_EQ(json::dump_compact(POLICY_DEFAULTS.to_json()),
            R"({"min_length":6,"require_upper":false,"require_digit":false,"require_symbol":false,)"
            R"("max_age_days":0,"history":0,"lock_after":5,"lock_minutes":1,"session_hours":8.0})");
}

TEST(AuthRecords, RequestTokenTakesTheFirstNonEmptyCarrier) {
  EXPECT_EQ(request_token("h", "q", "c"), "h");
  EXPECT_EQ(request_token("", "q", "c"), "q");
  EXPECT_EQ(request_token("", "", "c"), "c");
  EXPECT_EQ(request_token("", "", ""), std::nullopt);
}

TEST(AuthRecords, ErrorStatusesFollowTheUsersApiTable) {
  const std::pair<const char*, int> cases[] = {{"invalid", 401},   {"locked", 429},         {"forbidden", 403},
                                               {"not_found", 404}, {"conflict", 409},       {"unavailable", 503},
                                               {"bad_code", 403},  {"setup_required", 409}, {"bad_value", 400}};
  for (auto [code, status] : cases) EXPECT_EQ(AuthError(code, "m").http_status(), status) << code;
}

}  // namespace
}  // namespace ox::auth
