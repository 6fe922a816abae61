// libFuzzer target of the EtherNet/IP reply parsers: arbitrary bytes as the
// encapsulation items, the message-router reply, a Multiple Service Packet
// reply, a Read Tag value of a type chosen by the first input byte (atomic,
// array, BOOL-array bit, string, structure with nested members), a symbol
// page and a template definition. A parser may accept the bytes or refuse
// them with CipError; it never reads past the input and never answers more
// values than were asked for. Built and run by run_enip_fuzz.sh (clang,
// -fsanitize=fuzzer,address,undefined).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>

#include "drivers/ethernetip/logix_client.hpp"

namespace {

using namespace ox::drivers::ethernetip;

const TagList& fuzz_tags() {
  static const TagList list = [] {
    auto str = std::make_shared<StructDef>();
    str->name = "STRING";
    str->handle = 0x0FCE;
    str->size = 88;
    str->members = {MemberDef{"LEN", "DINT", types::DINT, nullptr, 0, 0, -1, false},
                    MemberDef{"DATA", "SINT", types::SINT, nullptr, 82, 4, -1, false}};
    str->attributes = {"LEN", "DATA"};
    str->string = 82;
    auto udt = std::make_shared<StructDef>();
    udt->name = "Tanque";
    udt->handle = 0x3C4D;
    udt->size = 100;
    udt->members = {MemberDef{"Nivel", "REAL", types::REAL, nullptr, 0, 0, -1, false},
                    MemberDef{"Passos", "DINT", types::DINT, nullptr, 3, 4, -1, false},
                    MemberDef{"Alarme", "BOOL", types::BOOL, nullptr, 0, 16, 2, false},
                    MemberDef{"Nome", "STRING", 0, str, 0, 12, -1, false}};
    udt->attributes = {"Nivel", "Passos", "Alarme", "Nome"};
    TagList l;
    auto add = [&l](const char* name, std::uint16_t code, std::shared_ptr<const StructDef> s, int dims) {
      TagDef t;
      t.name = name;
      t.type_code = code;
      t.structure = s;
      t.data_type_name = s ? s->name : std::string(atomic_name(code));
      t.dim = dims;
      t.dimensions = {64, 0, 0};
      l.add(t);
    };
    add("D", types::DINT, nullptr, 0);
    add("R", types::REAL, nullptr, 1);
    add("L", types::LINT, nullptr, 0);
    add("F", types::DWORD, nullptr, 1);
    add("S", 0, str, 0);
    add("T", 0, udt, 1);
    return l;
  }();
  return list;
}

const char* const FUZZ_NAMES[] = {"D", "D.7", "R[3]", "R[0]{9}", "R", "L", "F[37]", "S", "T[1]", "T[0]{2}", "T[2].Nome"};

template <class F>
void guarded(F f) {
  try {
    f();
  } catch (const CipError&) {
    // a refusal is a correct outcome
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const ByteView in(data + 1, size - 1);
  const std::size_t pick = data[0] % (sizeof FUZZ_NAMES / sizeof FUZZ_NAMES[0]);
  const ParsedTag p = parse_tag_request(fuzz_tags(), FUZZ_NAMES[pick], RequestKind::READ);
  if (p.error) std::abort();
  guarded([&] {
    const auto v = decode_value(p, in);
    if (p.list && v.size() != p.count) std::abort();
  });
  guarded([&] { (void)encap::parse_items(in); });
  guarded([&] {
    const MrReply r = parse_mr_reply(in);
    if (r.data.size() > in.size()) std::abort();
    guarded([&] {
      for (auto part : split_multiple_reply(r.data))
        if (part.data() < in.data() || part.data() + part.size() > in.data() + in.size()) std::abort();
    });
  });
  guarded([&] { (void)parse_symbol_page(in); });
  guarded([&] { (void)parse_template_attributes(in); });
  guarded([&] { (void)parse_template(in, static_cast<std::uint16_t>(data[0])); });
  if (size >= encap::HEADER_SIZE) (void)encap::parse_header(ByteView(data, encap::HEADER_SIZE));
  return 0;
}
