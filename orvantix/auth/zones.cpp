#include "orvantix/auth/zones.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "orvantix/auth/internal.hpp"
#include "orvantix/base/text.hpp"

namespace ox::auth {

namespace {

using U128 = unsigned __int128;

U128 ones(int bits) { return bits >= 128 ? ~U128(0) : ((U128(1) << bits) - 1); }

std::optional<IpAddress> parse_plain(std::string_view s) {
  if (s.empty() || s.size() > 64) return std::nullopt;
  std::string z(s);
  if (z.find(':') == std::string::npos) {
    in_addr a{};
    if (inet_pton(AF_INET, z.c_str(), &a) != 1) return std::nullopt;
    return IpAddress{4, U128(ntohl(a.s_addr))};
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, z.c_str(), &a) != 1) return std::nullopt;
  U128 v = 0;
  for (unsigned char b : a.s6_addr) v = (v << 8) | b;
  return IpAddress{6, v};
}

[[noreturn]] void invalid_entry(std::string_view trimmed) {
  throw AuthError("bad_value",
                  fmt::format("endereço inválido: '{}' (ex.: 192.168.10.5, 192.168.10.0/24 ou "
                              "192.168.10.20-192.168.10.40)",
                              trimmed));
}

// The prefix length of a netmask or host mask written as an IPv4 address.
std::optional<int> prefix_from_mask(std::uint32_t m) {
  auto contiguous = [](std::uint32_t x) -> std::optional<int> {
    // leading ones then zeros
    int n = 0;
    while (n < 32 && (x & (0x80000000u >> n))) ++n;
    std::uint32_t expect = n == 0 ? 0u : (n == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> n));
    if (x != expect) return std::nullopt;
    return n;
  };
  if (auto n = contiguous(m)) return n;
  return contiguous(~m);
}

bool ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ip_network(text, strict=False)
std::optional<IpRange> parse_network(std::string_view text) {
  std::string_view addr = text, prefix;
  const bool has_slash = text.find('/') != std::string_view::npos;
  if (has_slash) {
    const auto slash = text.find('/');
    addr = text.substr(0, slash);
    prefix = text.substr(slash + 1);
    if (prefix.find('/') != std::string_view::npos) return std::nullopt;
  }
  auto a = parse_plain(addr);
  if (!a) return std::nullopt;
  const int width = a->version == 4 ? 32 : 128;
  int len = width;
  if (has_slash) {
    if (ascii_digits(prefix)) {
      len = 0;
      for (char c : prefix) {
        len = len * 10 + (c - '0');
        if (len > width) return std::nullopt;
      }
    } else if (a->version == 4) {
      auto m = parse_plain(prefix);
      if (!m || m->version != 4) return std::nullopt;
      auto n = prefix_from_mask(static_cast<std::uint32_t>(m->value));
      if (!n) return std::nullopt;
      len = *n;
    } else {
      return std::nullopt;
    }
  }
  const U128 host = ones(width - len);
  IpRange r;
  r.low = {a->version, a->value & ~host & ones(width)};
  r.high = {a->version, (a->value | host) & ones(width)};
  return r;
}

std::vector<std::string> split_addresses(std::string_view text) {
  std::vector<std::string> out;
  std::u32string cur;
  for (char32_t c : detail::code_points(text)) {
    if (detail::is_space(c) || c == U',' || c == U';') {
      if (!cur.empty()) out.push_back(detail::to_utf8(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(detail::to_utf8(cur));
  return out;
}

std::vector<std::string> known_perm_ids(const Json& list) {
  PermSet set;
  if (list.is_array())
    for (const auto& e : list)
      if (e.is_string()) set.insert(e.get_ref<const std::string&>());
  return set.ids();
}

[[noreturn]] void zone_error(std::string message) { throw AuthError("bad_value", std::move(message)); }

}  // namespace

std::optional<IpAddress> parse_station_ip(std::string_view station) {
  std::string s = text::strip(station);
  std::string_view v = s;
  if (v.substr(0, 7) == "::ffff:" && v.find('.') != std::string_view::npos) v.remove_prefix(7);
  return parse_plain(v);
}

std::string normalize_station(std::string_view address) {
  std::string s = text::strip(address);
  if (s.size() > 7 && s.find('.') != std::string::npos) {
    std::string head = s.substr(0, 7);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == "::ffff:") {
      auto v4 = parse_plain(std::string_view(s).substr(7));
      if (v4 && v4->version == 4) return s.substr(7);
    }
  }
  return s;
}

bool is_local_station(std::string_view station) {
  auto a = parse_station_ip(station);
  if (!a) return false;
  if (a->version == 4) return (a->value >> 24) == 127;
  return a->value == 1;
}

IpRange parse_zone_address(std::string_view entry) {
  const std::string t = text::strip(entry);
  const auto dash = t.find('-');
  if (dash != std::string::npos) {
    auto a = parse_station_ip(std::string_view(t).substr(0, dash));
    auto b = parse_station_ip(std::string_view(t).substr(dash + 1));
    if (!a || !b || a->version != b->version || a->value > b->value) invalid_entry(t);
    return IpRange{*a, *b};
  }
  auto r = parse_network(t);
  if (!r) invalid_entry(t);
  return *r;
}

Json ZoneRecord::to_json() const {
  Json z = Json::object();
  z["name"] = name;
  z["description"] = description;
  z["addresses"] = addresses;
  z["permissions"] = permissions;
  return z;
}

CleanZones clean_zones(const Json& zones, const Json& other) {
  CleanZones out;
  if (!zones.is_null() && !zones.is_array())
    zone_error("zonas: formato inválido (esperada uma lista)");
  std::set<std::string> seen = {text::lower(LOCAL_ZONE), text::lower(OTHER_ZONE)};
  std::size_t pos = 0;
  if (zones.is_array()) {
    for (const auto& z : zones) {
      ++pos;
      if (!z.is_object()) zone_error(fmt::format("zona {}: formato inválido", pos));
      const std::string name = text::strip(detail::text_or_empty(z.value("name", Json())));
      if (!detail::matches_word_pattern(name, U"- .", 2, 40))
        zone_error(fmt::format("zona {}: nome de 2 a 40 letras, números, espaço, ponto, - ou _", pos));
      if (!seen.insert(text::lower(name)).second)
        zone_error(fmt::format("nome de zona repetido ou reservado: {}", name));

      std::vector<std::string> addresses;
      const Json addr = z.value("addresses", Json());
      if (addr.is_string()) {
        for (auto& a : split_addresses(addr.get_ref<const std::string&>())) addresses.push_back(a);
      } else if (addr.is_array()) {
        for (const auto& e : addr) {
          if (!e.is_string()) zone_error(fmt::format("zona {}: endereços devem ser textos", name));
          std::string a = text::strip(e.get_ref<const std::string&>());
          if (!a.empty()) addresses.push_back(std::move(a));
        }
      } else if (!addr.is_null()) {
        zone_error(fmt::format("zona {}: endereços devem ser uma lista ou um texto", name));
      }
      if (addresses.empty()) zone_error(fmt::format("zona {}: informe ao menos um endereço", name));
      for (const auto& a : addresses) parse_zone_address(a);

      const Json perms = z.value("permissions", Json());
      if (!perms.is_null() && !perms.is_array())
        zone_error(fmt::format("zona {}: permissões devem ser uma lista", name));

      ZoneRecord rec;
      rec.name = name;
      rec.description = detail::cut_code_points(detail::text_or_empty(z.value("description", Json())), 200);
      rec.addresses = std::move(addresses);
      rec.permissions = known_perm_ids(perms);
      out.zones.push_back(std::move(rec));
    }
  }
  if (!other.is_null()) {
    if (!other.is_array()) zone_error("zone_other: formato inválido (esperada uma lista)");
    out.other = known_perm_ids(other);
  }
  return out;
}

ZoneState ZoneState::build(CleanZones clean) {
  ZoneState s;
  s.zones = std::move(clean.zones);
  s.other = std::move(clean.other);
  for (const auto& z : s.zones) {
    std::vector<IpRange> pairs;
    for (const auto& a : z.addresses) pairs.push_back(parse_zone_address(a));
    s.ranges.push_back(std::move(pairs));
    PermSet p;
    for (const auto& id : z.permissions) p.insert(id);
    s.perms.push_back(p);
  }
  if (s.other) {
    PermSet p;
    for (const auto& id : *s.other) p.insert(id);
    s.other_perms = p;
  }
  return s;
}

std::pair<std::string, std::optional<PermSet>> ZoneState::zone_for(std::string_view station) const {
  if (station.empty() || is_local_station(station)) return {std::string(LOCAL_ZONE), std::nullopt};
  auto ip = parse_station_ip(station);
  if (ip) {
    for (std::size_t i = 0; i < zones.size(); ++i)
      for (const auto& r : ranges[i])
        if (r.contains(*ip)) return {zones[i].name, perms[i]};
  }
  return {std::string(OTHER_ZONE), other_perms};
}

}  // namespace ox::auth
