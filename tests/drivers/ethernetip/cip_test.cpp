#include "drivers/ethernetip/cip.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drivers/ethernetip/logix_client.hpp"

namespace ox::drivers::ethernetip {
namespace {

std::string hex_of(ByteView b) {
  std::string out;
  for (auto c : b) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02x}", c);
  }
  return out;
}

Bytes bytes_of(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The request data after the service and the path.
std::string after_path(const Bytes& req) { return hex_of(ByteView(req).subspan(2 + 2 * req[1])); }

TEST(EipRequests, ReadModifyWriteMasksMatchTheTypesSize) {
  struct Case {
    std::size_t size;
    int bit;
    bool on;
    const char* data;
  };
  const Case cases[] = {
      {4, 5, true, "04 00 20 00 00 00 ff ff ff ff"},
      {4, 5, false, "04 00 00 00 00 00 df ff ff ff"},
      {1, 0, true, "01 00 01 ff"},
      {4, 31, false, "04 00 00 00 00 00 ff ff ff 7f"},
      {8, 63, true, "08 00 00 00 00 00 00 00 00 80 ff ff ff ff ff ff ff ff"},
      {2, 15, true, "02 00 00 80 ff ff"},
  };
  const Bytes path = tag_path("Contador");
  for (const auto& c : cases) {
    std::string error;
    auto req = bit_write_request(path, c.size, c.bit, c.on, error);
    ASSERT_TRUE(req) << error;
    EXPECT_EQ((*req)[0], 0x4E);
    EXPECT_EQ(after_path(*req), c.data) << c.size << "/" << c.bit;
  }
}

// A bit beyond the integer's width changes nothing in the controller: the
// request is refused instead of being sent and reported as written.
TEST(EipRequests, BitBeyondTheWidthIsRefused) {
  const std::pair<std::size_t, int> cases[] = {{1, 8}, {2, 16}, {4, 32}, {4, 40}, {8, 64}, {4, -1}};
  const Bytes path = tag_path("Contador");
  for (const auto& [size, bit] : cases) {
    std::string error;
    EXPECT_FALSE(bit_write_request(path, size, bit, true, error)) << size << "/" << bit;
    EXPECT_NE(error.find("beyond"), std::string::npos) << error;
  }
}

// BOOL arrays live in 32-bit words: element i is bit i % 32 of word i / 32.
// Writing an element sets or clears that one bit; a Write Tag of the word
// would overwrite its 31 neighbours.
TEST(EipRequests, BoolArrayElementsAreBitsOfTheirWord) {
  TagList l;
  TagDef flags;
  flags.name = "Flags";
  flags.type_code = types::DWORD;
  flags.data_type_name = "DWORD";
  flags.dim = 1;
  flags.dimensions = {64, 0, 0};
  l.add(flags);
  struct Case {
    const char* name;
    int bit;
    const char* path;
    const char* set;  // Read Modify Write data after the path, writing true
  };
  const Case cases[] = {
      {"Flags[0]", 0, "91 05 46 6c 61 67 73 00 28 00", "04 00 01 00 00 00 ff ff ff ff"},
      {"Flags[35]", 3, "91 05 46 6c 61 67 73 00 28 01", "04 00 08 00 00 00 ff ff ff ff"},
      {"Flags[63]", 31, "91 05 46 6c 61 67 73 00 28 01", "04 00 00 00 00 80 ff ff ff ff"},
  };
  for (const auto& c : cases) {
    for (auto kind : {RequestKind::READ, RequestKind::WRITE}) {
      const ParsedTag p = parse_tag_request(l, c.name, kind);
      ASSERT_FALSE(p.error) << c.name << ": " << *p.error;
      EXPECT_EQ(p.bit, c.bit) << c.name;
      EXPECT_EQ(p.type_name, "BOOL") << c.name;
      EXPECT_EQ(hex_of(p.path), c.path) << c.name;
    }
    const ParsedTag p = parse_tag_request(l, c.name, RequestKind::WRITE);
    std::string error;
    auto req = bit_write_request(p.path, atomic_size(p.type_code), p.bit, true, error);
    ASSERT_TRUE(req) << error;
    EXPECT_EQ((*req)[0], service::READ_MODIFY_WRITE);
    EXPECT_EQ(after_path(*req), c.set) << c.name;
  }
  // The read of an element picks its bit out of the word.
  const ParsedTag p = parse_tag_request(l, "Flags[35]", RequestKind::READ);
  const Bytes word = bytes_of("d3 00 f7 ff ff ff");
  EXPECT_EQ(decode_value(p, word), false);
  const Bytes other = bytes_of("d3 00 08 00 00 00");
  EXPECT_EQ(decode_value(p, other), true);
  for (const char* bad : {"Flags[1,2]", "Flags[3].1", "Flags[0]{4}"})
    EXPECT_TRUE(parse_tag_request(l, bad, RequestKind::READ).error) << bad;
}

TEST(EipRequests, WriteTagHoldsEachFieldOnce) {
  TagList l;
  auto tanque = std::make_shared<StructDef>();
  tanque->name = "Tanque";
  tanque->size = 8;
  tanque->members = {MemberDef{"Nivel", "REAL", types::REAL, nullptr, 0, 0, -1, false}};
  tanque->attributes = {"Nivel"};
  TagDef t;
  t.name = "Tanque1";
  t.structure = tanque;
  t.data_type_name = "Tanque";
  l.add(t);
  const ParsedTag p = parse_tag_request(l, "Tanque1.Nivel", RequestKind::WRITE);
  ASSERT_FALSE(p.error) << *p.error;
  std::string error;
  auto first = write_request(p, Json(12.5), error);
  auto second = write_request(p, Json(12.5), error);
  ASSERT_TRUE(first && second) << error;
  EXPECT_EQ(hex_of(*first),
            "4d 09 91 07 54 61 6e 71 75 65 31 00 91 05 4e 69 76 65 6c 00 ca 00 01 00 00 00 48 41");
  EXPECT_EQ(*first, *second);
}

TEST(EipRequests, WriteValuesByType) {
  TagList l;
  for (auto [name, code] : std::initializer_list<std::pair<const char*, std::uint16_t>>{
           {"S", types::SINT}, {"I", types::INT}, {"D", types::DINT}, {"L", types::LINT}, {"U", types::USINT},
           {"R", types::REAL}, {"F", types::LREAL}, {"B", types::BOOL}, {"W", types::LWORD}}) {
    TagDef t;
    t.name = name;
    t.type_code = code;
    t.data_type_name = std::string(atomic_name(code));
    l.add(t);
  }
  struct Case {
    const char* tag;
    Json value;
    const char* data;  // after the path; empty: refused
  };
  const Case cases[] = {
      {"S", -1, "c2 00 01 00 ff"},
      {"S", 127, "c2 00 01 00 7f"},
      {"S", 128, ""},
      {"S", -129, ""},
      {"I", -2, "c3 00 01 00 fe ff"},
      {"D", 2147483647, "c4 00 01 00 ff ff ff 7f"},
      {"D", 2147483648LL, ""},
      {"D", 3.0, "c4 00 01 00 03 00 00 00"},
      {"D", 3.5, ""},
      {"D", "7", ""},
      {"L", -1, "c5 00 01 00 ff ff ff ff ff ff ff ff"},
      {"U", -1, ""},
      {"U", 255, "c6 00 01 00 ff"},
      {"B", true, "c1 00 01 00 ff"},
      {"B", false, "c1 00 01 00 00"},
      {"R", 12.5, "ca 00 01 00 00 00 48 41"},
      // Beyond the 32-bit range a finite real would arrive as infinity.
      {"R", 1e39, ""},
      {"R", -1e39, ""},
      {"R", std::numeric_limits<double>::infinity(), "ca 00 01 00 00 00 80 7f"},
      {"F", 0.5, "cb 00 01 00 00 00 00 00 00 00 e0 3f"},
      {"W", 1, ""},
  };
  for (const auto& c : cases) {
    const ParsedTag p = parse_tag_request(l, c.tag, RequestKind::WRITE);
    std::string error;
    auto req = write_request(p, c.value, error);
    if (*c.data == 0) {
      EXPECT_FALSE(req) << c.tag << " " << c.value.dump();
      EXPECT_FALSE(error.empty());
    } else {
      ASSERT_TRUE(req) << c.tag << " " << c.value.dump() << ": " << error;
      EXPECT_EQ(after_path(*req), c.data) << c.tag << " " << c.value.dump();
    }
  }
}

TEST(EipRequests, PathsOfTagsAndRoutes) {
  const std::pair<const char*, const char*> tags[] = {
      {"Contador", "91 08 43 6f 6e 74 61 64 6f 72"},
      {"Abc", "91 03 41 62 63 00"},
      {"Matriz[1,2]", "91 06 4d 61 74 72 69 7a 28 01 28 02"},
      {"Big[300]", "91 03 42 69 67 00 29 00 2c 01"},
      {"Big[70000]", "91 03 42 69 67 00 2a 00 70 11 01 00"},
      {"Program:P.T", "91 09 50 72 6f 67 72 61 6d 3a 50 00 91 01 54 00"},
      {"T[1].M", "91 01 54 00 28 01 91 01 4d 00"},
  };
  for (const auto& [name, hex] : tags) EXPECT_EQ(hex_of(tag_path(name)), hex) << name;
  for (const char* bad : {"", "A..B", "A[x]", "A[1", "A b"}) EXPECT_THROW(tag_path(bad), CipError) << bad;

  const std::pair<const char*, const char*> routes[] = {
      {"", ""},
      {"0", "01 00"},
      {"3", "01 03"},
      {"backplane/2", "01 02"},
      {"backplane/2/enet/10.0.0.5/backplane/0", "01 02 12 08 31 30 2e 30 2e 30 2e 35 01 00"},
      {"enet/10.1.2.3", "12 08 31 30 2e 31 2e 32 2e 33"},
      {"enet/1.2.3.4", "12 07 31 2e 32 2e 33 2e 34 00"},
  };
  for (const auto& [route, hex] : routes) EXPECT_EQ(hex_of(route_path(route)), hex) << route;
  for (const char* bad : {"backplane", "nada/1", "256"}) EXPECT_THROW(route_path(bad), CipError) << bad;

  const auto p = split_connection_path("10.0.0.1:2222/backplane/2");
  EXPECT_EQ(p.host, "10.0.0.1");
  EXPECT_EQ(p.port, 2222);
  EXPECT_EQ(p.route, "backplane/2");
  EXPECT_EQ(split_connection_path("plc").port, 44818);
  EXPECT_THROW(split_connection_path("h:0"), CipError);
  EXPECT_THROW(split_connection_path(":44818"), CipError);
}

TEST(EipRequests, ConnectionManagerServices) {
  ForwardOpen f;
  f.ot_id = 0x11223344;
  f.to_id = 0x55667788;
  f.serial = 0x0102;
  const Bytes route = route_path("0");
  f.large = false;
  f.size = 500;
  EXPECT_EQ(hex_of(forward_open(f, route)),
            "54 02 20 06 24 01 0a 0e 44 33 22 11 88 77 66 55 02 01 37 13 58 4f 00 00 03 00 00 00 "
            "80 84 1e 00 f4 43 80 84 1e 00 f4 43 a3 03 01 00 20 02 24 01");
  f.large = true;
  f.size = 4000;
  EXPECT_EQ(hex_of(forward_open(f, route)),
            "5b 02 20 06 24 01 0a 0e 44 33 22 11 88 77 66 55 02 01 37 13 58 4f 00 00 03 00 00 00 "
            "80 84 1e 00 a0 0f 00 42 80 84 1e 00 a0 0f 00 42 a3 03 01 00 20 02 24 01");
  EXPECT_EQ(hex_of(forward_close(f, route)), "4e 02 20 06 24 01 0a 0e 02 01 37 13 58 4f 00 00 03 00 01 00 20 02 24 01");
  const Bytes inner = mr_request(0x01, bytes_of("20 01 24 01"));
  EXPECT_EQ(hex_of(unconnected_send(inner, route)), "52 02 20 06 24 01 0a 0e 06 00 01 02 20 01 24 01 01 00 01 00");
  EXPECT_EQ(unconnected_send(inner, {}), inner);
}

TEST(EipRequests, MultipleServicePacketOffsets) {
  const Bytes a = bytes_of("4c 02 91 01 41 00 01 00");
  const Bytes b = bytes_of("4c 03 91 02 42 43 28 01 01 00");
  EXPECT_EQ(hex_of(multiple_service({a, b})),
            "0a 02 20 02 24 01 02 00 06 00 0e 00 4c 02 91 01 41 00 01 00 4c 03 91 02 42 43 28 01 01 00");
  const Bytes msp = bytes_of("02 00 06 00 0c 00 cc 00 00 00 c4 00 05 00 00 00 cc 00 05 00");
  auto parts = split_multiple_reply(msp);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(hex_of(parts[0]), "cc 00 00 00 c4 00");
  EXPECT_EQ(hex_of(parts[1]), "05 00 00 00 cc 00 05 00");
  // Offsets that point back, beyond the end or into the offset table.
  for (const char* bad : {"02 00 0c 00 06 00 00 00 00 00 00 00", "01 00 10 00", "01 00 02 00 00", "05 00 00 00"})
    EXPECT_THROW(split_multiple_reply(ByteView(bytes_of(bad))), CipError) << bad;
}

TEST(EipRequests, EncapsulationFrames) {
  const Bytes reg = encap::frame(encap::REGISTER_SESSION, 0, 7, encap::register_session_data());
  EXPECT_EQ(hex_of(reg), "65 00 04 00 00 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00");
  const auto h = encap::parse_header(reg);
  EXPECT_EQ(h.command, 0x65);
  EXPECT_EQ(h.length, 4);
  EXPECT_EQ(h.context, 7u);
  EXPECT_EQ(hex_of(encap::unit_data(0x01020304, bytes_of("05 00 4c"))),
            "00 00 00 00 00 00 02 00 a1 00 04 00 04 03 02 01 b1 00 03 00 05 00 4c");
  const Bytes rr = encap::rr_data(bytes_of("01 02"));
  auto items = encap::parse_items(rr);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].type, encap::ITEM_UNCONNECTED_DATA);
  EXPECT_EQ(hex_of(items[1].data), "01 02");
  // An item that claims more than the frame holds.
  for (const char* bad : {"00 00 00 00 00 00 01 00 b2 00 09 00 01", "00 00 00 00 00 00 ff ff", "00 00"})
    EXPECT_THROW(encap::parse_items(ByteView(bytes_of(bad))), CipError) << bad;
  for (const char* bad : {"cc 00 00 02 01 00", "4c 00 00 00", "cc 00"})
    EXPECT_THROW(parse_mr_reply(ByteView(bytes_of(bad))), CipError) << bad;
  const Bytes reply = bytes_of("cc 00 ff 01 05 21 aa");
  const MrReply r = parse_mr_reply(reply);
  EXPECT_EQ(r.status, 0xFF);
  EXPECT_EQ(r.ext_status.front(), 0x2105);
  EXPECT_EQ(hex_of(r.data), "aa");
}

}  // namespace
}  // namespace ox::drivers::ethernetip
