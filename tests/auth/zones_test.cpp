// Zone address entries, client stations and the validation of zone lists.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvantix/auth/zones.hpp"

namespace ox::auth {
namespace {

std::pair<std::string, std::string> error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AuthError& e) {
    return {e.code(), e.message()};
  }
  return {"", ""};
}

IpAddress v4(const char* s) { return *parse_station_ip(s); }

TEST(AuthZones, AddressEntries) {
  struct Case {
    const char* entry;
    bool ok;
    const char* inside;   // a station the entry covers
    const char* outside;  // one it does not
  };
  const Case cases[] = {
      {"192.168.10.20-192.168.10.40", true, "192.168.10.40", "192.168.10.41"},
      {"192.168.10.20 - 192.168.10.40", true, "192.168.10.20", "192.168.10.19"},
      {"192.168.10.40-192.168.10.20", false, nullptr, nullptr},
      {"10.0.0.7-10.0.0.7", true, "10.0.0.7", "10.0.0.8"},
      {"10.0.0.1-2001:db8::1", false, nullptr, nullptr},
      {"2001:db8::1-2001:db8::ff", true, "2001:db8::80", "2001:db8::100"},
      {"192.168.10.7/24", true, "192.168.10.255", "192.168.11.0"},
      {"192.168.10.7/255.255.255.0", true, "192.168.10.0", "192.168.9.255"},
      {"10.0.0.0/0.255.255.255", true, "10.200.1.1", "11.0.0.0"},  // host mask
      {"10.0.0.0/255.0.255.0", false, nullptr, nullptr},
      {"10.0.0.1/33", false, nullptr, nullptr},
      {"fe80::/10", true, "fe80::1", "fec0::1"},
      {"fe80::/255.255.0.0", false, nullptr, nullptr},
      {"10.0.0.5", true, "10.0.0.5", "10.0.0.6"},
      {"010.0.0.5", false, nullptr, nullptr},
      {"servidor", false, nullptr, nullptr},
      {"meu-servidor", false, nullptr, nullptr},
      {"", false, nullptr, nullptr},
      {"::ffff:10.0.0.1-::ffff:10.0.0.9", true, "10.0.0.9", "10.0.0.10"},
  };
  for (const auto& c : cases) {
    if (!c.ok) {
      auto [code, msg] = error_of([&] { parse_zone_address(c.entry); });
      EXPECT_EQ(code, "bad_value") << c.entry;
      continue;
    }
    IpRange r = parse_zone_address(c.entry);
    EXPECT_TRUE(r.contains(*parse_station_ip(c.inside))) << c.entry;
    EXPECT_FALSE(r.contains(*parse_station_ip(c.outside))) << c.entry;
  }
  // An IPv4-mapped address written as a single entry stays IPv6: it never
  // matches a station, which is always taken as IPv4.
  IpRange mapped = parse_zone_address("::ffff:10.0.0.1");
  EXPECT_EQ(mapped.low.version, 6);
  EXPECT_FALSE(mapped.contains(v4("::ffff:10.0.0.1")));
  auto [code, msg] = error_of([] { parse_zone_address(" 300.1.1.1 "); });
  EXPECT_EQ(msg,
            "endereço inválido: '300.1.1.1' (ex.: 192.168.10.5, 192.168.10.0/24 ou 192.168.10.20-192.168.10.40)");
}

TEST(AuthZones, Stations) {
  for (const char* s : {"127.0.0.5", "::1", "::ffff:127.0.0.1", " 127.0.0.1 "})
    EXPECT_TRUE(is_local_station(s)) << s;
  for (const char* s : {"", "localhost", "192.168.0.10", "::2", "::FFFF:127.0.0.1"})
    EXPECT_FALSE(is_local_station(s)) << s;

  const std::pair<const char*, const char*> norm[] = {
      {"::ffff:192.168.10.7", "192.168.10.7"},
      {"::FFFF:192.168.10.7", "192.168.10.7"},
      {" 10.0.0.1 ", "10.0.0.1"},
      {"::ffff:c0a8:a07", "::ffff:c0a8:a07"},
      {"fe80::1", "fe80::1"},
      {"", ""},
  };
  for (auto [in, out] : norm) EXPECT_EQ(normalize_station(in), out) << in;
}

TEST(AuthZones, CleanZonesErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([1])", "zona 1: formato inválido"},
      {R"([{"name":"A","addresses":"10.0.0.1"}])", "zona 1: nome de 2 a 40 letras, números, espaço, ponto, - ou _"},
      {R"([{"name":"Sala","addresses":"10.0.0.1"},{"name":"sala","addresses":"10.0.0.2"}])",
       "nome de zona repetido ou reservado: sala"},
      {R"([{"name":"ESTE COMPUTADOR","addresses":"10.0.0.1"}])",
       "nome de zona repetido ou reservado: ESTE COMPUTADOR"},
      {R"([{"name":"outros ENDEREÇOS","addresses":"10.0.0.1"}])",
       "nome de zona repetido ou reservado: outros ENDEREÇOS"},
      {R"([{"name":"Sala","addresses":" , ;"}])", "zona Sala: informe ao menos um endereço"},
      {R"([{"name":"Sala","addresses":["", "  "]}])", "zona Sala: informe ao menos um endereço"},
      {R"([{"name":"Sala","addresses":"192.168.10.20 - 192.168.10.40"}])",
       "endereço inválido: '-' (ex.: 192.168.10.5, 192.168.10.0/24 ou 192.168.10.20-192.168.10.40)"},
      {R"([{"name":"x","addresses":"10.0.0.1"}])", "zona 1: nome de 2 a 40 letras, números, espaço, ponto, - ou _"},
      {R"([{"name":"Sala/1","addresses":"10.0.0.1"}])",
       "zona 1: nome de 2 a 40 letras, números, espaço, ponto, - ou _"},
  };
  for (auto [in, msg] : cases) {
    auto [code, got] = error_of([&] { clean_zones(Json::parse(in), Json()); });
    EXPECT_EQ(code, "bad_value") << in;
    EXPECT_EQ(got, msg) << in;
  }
  const std::string long_name(41, 'a');
  Json z = Json::array({{{"name", long_name}, {"addresses", "10.0.0.1"}}});
  EXPECT_EQ(error_of([&] { clean_zones(z, Json()); }).first, "bad_value");
}

TEST(AuthZones, CleanZonesRecords) {
  const std::string desc(300, 'd');
  Json zones = Json::array({
      {{"name", " Sala de Operação_2.b-c "},
       {"description", desc},
       {"addresses", "192.168.10.5, 10.0.0.0/8;fe80::1"},
       {"permissions", {"write_tags", "read", "read", "fly"}}},
      {{"name", "Lab"}, {"addresses", {" 192.168.10.20 - 192.168.10.40 "}}},
  });
  CleanZones c = clean_zones(zones, Json::array({"read", "nada", "read"}));
  ASSERT_EQ(c.zones.size(), 2u);
  EXPECT_EQ(c.zones[0].name, "Sala de Operação_2.b-c");
  EXPECT_EQ(c.zones[0].description, std::string(200, 'd'));
  EXPECT_EQ(c.zones[0].addresses, (std::vector<std::string>{"192.168.10.5", "10.0.0.0/8", "fe80::1"}));
  EXPECT_EQ(c.zones[0].permissions, (std::vector<std::string>{"read", "write_tags"}));
  EXPECT_EQ(c.zones[1].addresses, (std::vector<std::string>{"192.168.10.20 - 192.168.10.40"}));
  EXPECT_EQ(c.zones[1].description, "");
  EXPECT_EQ(c.zones[1].permissions, std::vector<std::string>{});
  EXPECT_EQ(c.other, std::vector<std::string>{"read"});
  EXPECT_EQ(clean_zones(Json(), Json()).other, std::nullopt);
}

TEST(AuthZones, FirstZoneThatContainsTheStationWins) {
  auto state = [](const char* zones, const char* other) {
    return ZoneState::build(clean_zones(Json::parse(zones), Json::parse(other)));
  };
  ZoneState ab = state(R"([{"name":"Rede","addresses":"10.0.0.0/8","permissions":["read"]},
                          {"name":"Posto","addresses":"10.1.2.3","permissions":["write_tags"]}])",
                       "null");
  EXPECT_EQ(ab.zone_for("10.1.2.3").first, "Rede");
  ZoneState ba = state(R"([{"name":"Posto","addresses":"10.1.2.3"},{"name":"Rede","addresses":"10.0.0.0/8"}])", "[]");
  EXPECT_EQ(ba.zone_for("10.1.2.3").first, "Posto");

  // Loopback and the empty station are the server itself, whatever the zones say.
  ZoneState lo = state(R"([{"name":"Loop","addresses":"127.0.0.1","permissions":[]}])", "[]");
  for (const char* s : {"", "127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
    auto [name, limit] = lo.zone_for(s);
    EXPECT_EQ(name, LOCAL_ZONE) << s;
    EXPECT_EQ(limit, std::nullopt) << s;
  }
  // Outside every zone: the other-addresses rule; a host name is such a station.
  EXPECT_EQ(ab.zone_for("192.168.0.1"), (std::pair<std::string, std::optional<PermSet>>{"Outros endereços", std::nullopt}));
  EXPECT_EQ(ba.zone_for("servidor").second, PermSet{});
  ZoneState sala = state(R"([{"name":"Sala","addresses":"192.168.10.0/24","permissions":["read"]}])", "null");
  EXPECT_EQ(sala.zone_for("::ffff:192.168.10.7").first, "Sala");
  EXPECT_EQ(sala.zone_for("192.168.10.7").second, PermSet{"read"});
}

}  // namespace
}  // namespace ox::auth
