#include "drivers/ethernetip/logix_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <random>

#include "orvantix/async/timeout.hpp"

namespace ox::drivers::ethernetip {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr int MAX_TEMPLATE_DEPTH = 8;
constexpr std::size_t MAX_SYMBOL_PAGES = 100000;

std::shared_ptr<const ErrorLink> timeout_cause() { return error_link("TimeoutError", "timed out"); }

// A socket failure in the words the driver looks for.
CipCommError socket_failure(const error_code& ec, std::string_view during) {
  if (ec == asio::error::connection_refused)
    return CipCommError(fmt::format("failed to open socket: connection refused [errno {}]", ec.value()),
                        error_link("ConnectionRefusedError", fmt::format("[Errno {}] Connection refused", ec.value())));
  if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable)
    return CipCommError("failed to open socket: host unreachable", error_link("OSError", ec.message()));
  if (ec == asio::error::eof)
    return CipCommError(fmt::format("connection closed by the controller ({})", during));
  if (ec == asio::error::connection_reset)
    return CipCommError("connection reset by the controller", error_link("ConnectionResetError", ec.message()));
  if (ec == asio::error::broken_pipe)
    return CipCommError("broken pipe: the controller closed the connection", error_link("BrokenPipeError", ec.message()));
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again)
    return CipCommError("failed to open socket: host name not found", error_link("OSError", ec.message()));
  return CipCommError(fmt::format("socket error while {}: {}", during, ec.message()), error_link("OSError", ec.message()));
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

struct LogixClient::Impl {
  Impl(Executor ex, std::string p, bool load, bool programs)
      : socket(ex), resolver(ex), path(std::move(p)), load_tags(load), program_tags(programs) {
    std::random_device rd;
    fo.serial = static_cast<std::uint16_t>(rd());
    fo.ot_id = rd();
    fo.to_id = rd();
    sequence = static_cast<std::uint16_t>(rd());
  }

  tcp::socket socket;
  tcp::resolver resolver;
  std::string path;
  bool load_tags;
  bool program_tags;
  PathParts parts;
  Bytes route;
  std::uint32_t session = 0;
  std::uint64_t context = 0;
  ForwardOpen fo;
  std::uint32_t connection_id = 0;
  bool connected = false;
  bool micro800 = false;
  std::uint16_t sequence = 0;
  std::uint64_t sent = 0;
  std::map<std::uint32_t, std::shared_ptr<const StructDef>> templates;

  std::chrono::steady_clock::duration deadline(double seconds) const {
    const double s = std::isfinite(seconds) ? std::clamp(seconds, 0.001, 3600.0) : 3.0;
    return std::chrono::microseconds(static_cast<std::int64_t>(s * 1e6));
  }

  void close() {
    error_code ec;
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    }
    connected = false;
    session = 0;
  }

  asio::awaitable<void> open(double timeout) {
    auto op = [this]() -> asio::awaitable<void> {
      error_code ec;
      auto addr = asio::ip::make_address(parts.host, ec);
      if (!ec) {
        co_await socket.async_connect(tcp::endpoint(addr, parts.port), asio::use_awaitable);
      } else {
        auto found = co_await resolver.async_resolve(parts.host, std::to_string(parts.port), asio::use_awaitable);
        co_await asio::async_connect(socket, found, asio::use_awaitable);
      }
      socket.set_option(tcp::no_delay(true));
    };
    try {
      co_await with_timeout(op(), deadline(timeout));
    } catch (const TimeoutError&) {
      close();
      throw CipCommError("failed to open socket: timed out", timeout_cause());
    } catch (const boost::system::system_error& e) {
      close();
      if (e.code() == asio::error::operation_aborted) throw;
      throw socket_failure(e.code(), "connecting");
    }
  }

  // One encapsulation frame and its answer (unless `expect_reply` is false).
  asio::awaitable<std::pair<encap::Header, Bytes>> exchange(std::uint16_t command, Bytes data, double timeout,
                                                            bool expect_reply = true) {
    if (!socket.is_open()) throw CipCommError("connection closed: not connected to the controller");
    // A caller cancelled between two exchanges of one operation (a read in
    // fragments, a tag-list load) stops here and drops the connection, as a
    // cancellation during an exchange does: the operation was given up half
    // way, and the controller's state of it is unknown.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      close();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    const std::uint64_t ctx = ++context;
    Bytes frame = encap::frame(command, session, ctx, data);
    auto op = [this, frame = std::move(frame), expect_reply]() -> asio::awaitable<std::pair<encap::Header, Bytes>> {
      co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
      if (!expect_reply) co_return std::pair<encap::Header, Bytes>{};
      std::array<std::uint8_t, encap::HEADER_SIZE> head{};
      co_await asio::async_read(socket, asio::buffer(head), asio::use_awaitable);
      encap::Header h = encap::parse_header(head);
      // The length is checked before the buffer is made.
      if (h.length > encap::MAX_DATA) throw CipError("malformed reply: frame length");
      Bytes body(h.length);
      if (h.length) co_await asio::async_read(socket, asio::buffer(body), asio::use_awaitable);
      co_return std::pair<encap::Header, Bytes>{h, std::move(body)};
    };
    std::pair<encap::Header, Bytes> out;
    try {
      out = co_await with_timeout(op(), deadline(timeout));
    } catch (const TimeoutError&) {
      close();
      throw CipCommError("timed out waiting for the controller", timeout_cause());
    } catch (const boost::system::system_error& e) {
      close();
      if (e.code() == asio::error::operation_aborted) throw;
      throw socket_failure(e.code(), "talking to the controller");
    } catch (const CipError& e) {
      close();
      throw CipCommError(std::string("connection closed after a malformed frame: ") + e.what());
    }
    if (!expect_reply) co_return out;
    const auto& h = out.first;
    // A frame that answers another request, or another session, means the
    // stream is out of step: only a new connection is safe.
    if (h.command != command || h.context != ctx || (command != encap::REGISTER_SESSION && h.session != session)) {
      close();
      throw CipCommError("connection closed: the controller answered out of step");
    }
    co_return out;
  }

  // The message-router reply carried by an encapsulation answer's data item.
  static ByteView reply_item(const Bytes& data, std::uint16_t type) {
    for (const auto& item : encap::parse_items(data))
      if (item.type == type) return item.data;
    throw CipError("malformed reply: no data item");
  }

  asio::awaitable<Bytes> unconnected(Bytes message, double timeout) {
    auto [h, data] = co_await exchange(encap::SEND_RR_DATA, encap::rr_data(message), timeout);
    if (h.status != 0) throw CipError(fmt::format("request refused by the encapsulation layer (status 0x{:x})", h.status));
    try {
      ByteView v = reply_item(data, encap::ITEM_UNCONNECTED_DATA);
      co_return Bytes(v.begin(), v.end());
    } catch (const CipError&) {
      close();
      throw CipCommError("connection closed after a malformed reply");
    }
  }

  // A connected request: `message` begins with its sequence count, which
  // the answer must repeat.
  asio::awaitable<Bytes> connected_request(Bytes message, double timeout) {
    if (!connected) throw CipCommError("connection closed: no CIP connection");
    const std::uint16_t seq = static_cast<std::uint16_t>(message[0] | (message[1] << 8));
    ++sent;
    auto [h, data] = co_await exchange(encap::SEND_UNIT_DATA, encap::unit_data(connection_id, message), timeout);
    Bytes out;
    try {
      if (h.status != 0) throw CipError("encapsulation status");
      Reader r(reply_item(data, encap::ITEM_CONNECTED_DATA));
      if (r.u16() != seq) throw CipError("sequence count");
      ByteView rest = r.rest();
      out.assign(rest.begin(), rest.end());
    } catch (const CipError& e) {
      close();
      throw CipCommError(std::string("connection closed after an answer out of step: ") + e.what());
    }
    co_return out;
  }
};

LogixClient::LogixClient(Executor ex, std::string path, bool load_tags_at_open, bool with_program_tags)
    : impl_(std::make_unique<Impl>(std::move(ex), std::move(path), load_tags_at_open, with_program_tags)),
      tags_(std::make_shared<TagList>()) {}

LogixClient::~LogixClient() { impl_->close(); }

bool LogixClient::plc_connected() const { return impl_->connected && impl_->socket.is_open(); }
std::uint16_t LogixClient::connection_size() const { return impl_->fo.size; }
bool LogixClient::micro800() const { return impl_->micro800; }
std::uint64_t LogixClient::requests_sent() const { return impl_->sent; }
std::uint16_t LogixClient::next_sequence() { return ++impl_->sequence; }

asio::awaitable<bool> LogixClient::connect_plc() {
  Impl& d = *impl_;
  d.close();
  d.parts = split_connection_path(d.path);
  d.route = route_path(d.parts.route);
  try {
    co_await d.open(io_timeout);
    auto [h, data] = co_await d.exchange(encap::REGISTER_SESSION, encap::register_session_data(), io_timeout);
    if (h.status != 0 || h.session == 0) {
      d.close();
      co_return false;
    }
    d.session = h.session;

    // Identity of the controller, along the route to the CPU.
    Bytes id_path;
    put_class(id_path, 0x01);
    put_instance(id_path, 0x01);
    const Bytes ident = co_await d.unconnected(
        unconnected_send(mr_request(service::GET_ATTRIBUTES_ALL, id_path), d.route), io_timeout);
    try {
      MrReply mr = parse_mr_reply(ident);
      if (mr.status != STATUS_OK) throw CipError(status_text(mr.status, mr.ext_status));
      Reader r(mr.data);
      Json info = Json::object();
      info["vendor"] = r.u16();
      info["product_type"] = r.u16();
      info["product_code"] = r.u16();
      const std::uint8_t major = r.u8();
      const std::uint8_t minor = r.u8();
      info["revision"] = Json{{"major", major}, {"minor", minor}};
      const std::uint16_t status = r.u16();
      info["serial"] = fmt::format("{:08x}", r.u32());
      const std::uint8_t len = r.u8();
      ByteView name = r.take(len);
      info["product_name"] = std::string(name.begin(), name.end());
      static const char* KEYSWITCH[] = {"UNKNOWN", "RUN", "PROGRAM", "REMOTE"};
      info["keyswitch"] = KEYSWITCH[(status >> 12) & 0x3];
      info["programs"] = Json::object();
      info_ = std::move(info);
    } catch (const CipCommError&) {
      throw;
    } catch (const CipError& e) {
      throw CipError(std::string("failed to read plc info: ") + e.what());
    }
    const std::string product = info_.value("product_name", std::string());
    d.micro800 = product.starts_with("2080") || lower_ascii(product).find("micro8") != std::string::npos;

    // The CIP connection: 4000 bytes from revision 20 on.
    d.fo.large = info_["revision"]["major"].get<int>() >= 20;
    d.fo.size = d.fo.large ? 4000 : 500;
    const Bytes fwd = co_await d.unconnected(forward_open(d.fo, d.route), io_timeout);
    try {
      MrReply mr = parse_mr_reply(fwd);
      if (mr.status != STATUS_OK) throw CipError(status_text(mr.status, mr.ext_status));
      d.connection_id = parse_forward_open_reply(mr.data);
    } catch (const CipCommError&) {
      throw;
    } catch (const CipError& e) {
      throw CipError(std::string("forward open refused: ") + e.what());
    }
    d.connected = true;

    if (d.load_tags) {
      std::optional<std::string> scope;
      if (d.program_tags) scope = "*";
      co_await load_tag_list(scope);
    }
  } catch (...) {
    d.close();
    throw;
  }
  co_return true;
}

asio::awaitable<void> LogixClient::disconnect_plc() {
  Impl& d = *impl_;
  if (!d.socket.is_open()) {
    d.close();
    co_return;
  }
  try {
    if (d.connected) {
      d.connected = false;
      co_await d.unconnected(forward_close(d.fo, d.route), io_timeout);
    }
    if (d.session != 0) co_await d.exchange(encap::UNREGISTER_SESSION, {}, io_timeout, false);
  } catch (const CipError&) {
    // The socket goes either way.
  }
  d.close();
}

namespace {

// One page request of the symbol list after `prefix` (empty for the
// controller scope, the program's symbol for a program).
Bytes symbol_page_request(const Bytes& prefix, std::uint32_t instance) {
  Bytes path = prefix;
  put_class(path, 0x6B);
  put_instance(path, instance);
  Bytes data;
  put_u16(data, static_cast<std::uint16_t>(SYMBOL_ATTRIBUTES.size()));
  for (auto a : SYMBOL_ATTRIBUTES) put_u16(data, a);
  return mr_request(service::GET_INSTANCE_ATTRIBUTE_LIST, path, data);
}

}  // namespace

asio::awaitable<void> LogixClient::load_tag_list(std::optional<std::string> scope) {
  Impl& d = *impl_;
  // A round trip returning the message-router reply bytes.
  auto call = [this, &d](Bytes body) -> asio::awaitable<Bytes> {
    Bytes msg;
    put_u16(msg, next_sequence());
    put_bytes(msg, body);
    co_return co_await d.connected_request(std::move(msg), io_timeout);
  };

  auto list_symbols = [&](Bytes prefix) -> asio::awaitable<std::vector<SymbolEntry>> {
    std::vector<SymbolEntry> all;
    std::uint32_t next = 0;
    for (std::size_t page = 0; page < MAX_SYMBOL_PAGES; ++page) {
      Bytes raw = co_await call(symbol_page_request(prefix, next));
      MrReply mr;
      std::vector<SymbolEntry> got;
      try {
        mr = parse_mr_reply(raw);
        if (mr.status != STATUS_OK && mr.status != STATUS_PARTIAL)
          throw CipError(status_text(mr.status, mr.ext_status));
        got = parse_symbol_page(mr.data);
      } catch (const CipError& e) {
        throw CipError(std::string("tag list could not be read: ") + e.what());
      }
      for (auto& s : got) {
        // Pages must move forward, or a faulty answer would loop for ever.
        if (s.instance < next) throw CipError("tag list could not be read: instances out of order");
        next = s.instance + 1;
        all.push_back(std::move(s));
      }
      if (mr.status == STATUS_OK) co_return all;
      if (got.empty()) throw CipError("tag list could not be read: empty partial page");
    }
    throw CipError("tag list could not be read: too many pages");
  };

  std::function<asio::awaitable<std::shared_ptr<const StructDef>>(std::uint32_t, int)> structure;
  structure = [&](std::uint32_t instance, int depth) -> asio::awaitable<std::shared_ptr<const StructDef>> {
    if (auto it = d.templates.find(instance); it != d.templates.end()) co_return it->second;
    if (depth > MAX_TEMPLATE_DEPTH) throw CipError("template nesting too deep");
    Bytes path;
    put_class(path, 0x6C);
    put_instance(path, instance);
    Bytes attrs;
    put_u16(attrs, 4);
    for (std::uint16_t a : {4, 5, 2, 1}) put_u16(attrs, a);
    TemplateInfo info;
    try {
      const Bytes raw = co_await call(mr_request(service::GET_ATTRIBUTE_LIST, path, attrs));
      MrReply mr = parse_mr_reply(raw);
      if (mr.status != STATUS_OK) throw CipError(status_text(mr.status, mr.ext_status));
      info = parse_template_attributes(mr.data);
    } catch (const CipCommError&) {
      throw;
    } catch (const CipError& e) {
      throw CipError(fmt::format("template {} could not be read: {}", instance, e.what()));
    }
    const std::uint32_t want = template_bytes(info);
    Bytes def;
    while (def.size() < want) {
      Bytes data;
      put_u32(data, static_cast<std::uint32_t>(def.size()));
      put_u16(data, static_cast<std::uint16_t>(std::min<std::uint32_t>(want - static_cast<std::uint32_t>(def.size()), 0xFFFF)));
      MrReply mr;
      Bytes raw = co_await call(mr_request(service::READ_TEMPLATE, path, data));
      try {
        mr = parse_mr_reply(raw);
        if (mr.status != STATUS_OK && mr.status != STATUS_PARTIAL) throw CipError(status_text(mr.status, mr.ext_status));
      } catch (const CipError& e) {
        throw CipError(fmt::format("template {} could not be read: {}", instance, e.what()));
      }
      if (mr.data.size() > want - def.size()) throw CipError(fmt::format("template {} longer than announced", instance));
      def.insert(def.end(), mr.data.begin(), mr.data.end());
      if (mr.status == STATUS_OK) break;
      if (mr.data.empty()) throw CipError(fmt::format("template {} could not be read: no progress", instance));
    }
    RawTemplate raw;
    try {
      raw = parse_template(def, info.members);
    } catch (const CipError& e) {
      throw CipError(fmt::format("template {} could not be read: {}", instance, e.what()));
    }
    auto sd = std::make_shared<StructDef>();
    sd->name = raw.name;
    sd->handle = info.handle;
    sd->instance = instance;
    sd->size = info.size;
    for (const RawMember& rm : raw.members) {
      MemberDef m;
      m.name = rm.name;
      m.offset = rm.offset;
      m.hidden = hidden_member(rm.name);
      if (rm.type & 0x8000) {
        m.structure = co_await structure(rm.type & 0x0FFF, depth + 1);
        m.data_type_name = m.structure->name;
      } else {
        m.type_code = rm.type & 0x00FF;
        const auto name = atomic_name(m.type_code);
        m.data_type_name = name.empty() ? fmt::format("0x{:02X}", m.type_code) : std::string(name);
      }
      if (rm.type & 0x2000)
        m.array = rm.info;
      else if (m.type_code == types::BOOL)
        m.bit = rm.info;
      if (m.offset > sd->size) throw CipError(fmt::format("template {} could not be read: member beyond its size", instance));
      if (!m.hidden) sd->attributes.push_back(m.name);
      sd->members.push_back(std::move(m));
    }
    const MemberDef* len = sd->member("LEN");
    const MemberDef* data = sd->member("DATA");
    if (sd->members.size() == 2 && len && data && len->type_code == types::DINT && data->type_code == types::SINT &&
        data->array > 0)
      sd->string = data->array;
    std::shared_ptr<const StructDef> done = sd;
    d.templates[instance] = done;
    co_return done;
  };

  auto add_symbols = [&](TagList& list, const std::vector<SymbolEntry>& symbols,
                         const std::string& prefix) -> asio::awaitable<void> {
    for (const SymbolEntry& s : symbols) {
      if (!user_symbol(s)) continue;
      TagDef t;
      t.name = prefix + s.name;
      t.instance = s.instance;
      if (s.is_struct()) {
        t.structure = co_await structure(s.code(), 0);
        t.data_type_name = t.structure->name;
      } else {
        t.type_code = s.code() & 0xFF;
        const auto name = atomic_name(t.type_code);
        // A type this client cannot read stays out of the list.
        if (name.empty()) continue;
        t.data_type_name = std::string(name);
      }
      t.dim = s.dim();
      t.dimensions = s.dims;
      t.external_access = access_text(s.access);
      list.add(std::move(t));
    }
  };

  auto list = std::make_shared<TagList>();
  d.templates.clear();
  const auto controller = co_await list_symbols({});
  co_await add_symbols(*list, controller, "");
  for (const SymbolEntry& s : controller)
    if (!s.is_system() && s.name.starts_with("Program:")) list->programs.push_back(s.name.substr(8));
  if (scope && *scope == "*") {
    for (const std::string& program : list->programs) {
      Bytes prefix;
      put_symbol(prefix, "Program:" + program);
      const auto symbols = co_await list_symbols(prefix);
      co_await add_symbols(*list, symbols, "Program:" + program + ".");
    }
  }
  Json programs = Json::object();
  for (const auto& p : list->programs) programs[p] = Json::object();
  if (info_.is_object()) info_["programs"] = std::move(programs);
  replace_tag_list(std::move(list));
}

std::optional<Json> LogixClient::tag_definition(std::string_view path) const {
  auto [base, members] = split_tag(path);
  const TagDef* t = tags_->find(strip_index(base));
  if (t == nullptr) return std::nullopt;
  if (members.empty()) return to_json(*t);
  std::shared_ptr<const StructDef> s = t->structure;
  const MemberDef* m = nullptr;
  for (const auto& name : members) {
    if (!s) return std::nullopt;
    m = s->member(strip_index(name));
    if (m == nullptr) return std::nullopt;
    s = m->structure;
  }
  return to_json(*m);
}

std::shared_ptr<const ParsedTags> LogixClient::parse_tag_requests(const std::vector<std::string>& names,
                                                                  RequestKind kind) {
  auto out = std::make_shared<ParsedTags>();
  out->reserve(names.size());
  const auto tags = tags_;
  for (const auto& n : names) out->push_back(parse_tag_request(*tags, n, kind));
  return out;
}

std::vector<ReadRequestPtr> LogixClient::build_read_requests(const std::shared_ptr<const ParsedTags>& parsed) {
  std::vector<ReadRequestPtr> out;
  // Room for the sequence count and the Multiple Service Packet's header.
  const std::size_t budget = static_cast<std::size_t>(connection_size()) - 10;
  ReadRequestPtr group;
  std::vector<Bytes> group_services;
  std::size_t group_request = 0;
  std::size_t group_reply = 0;
  auto flush = [&] {
    if (!group) return;
    if (group_services.size() == 1) {
      group->body = std::move(group_services.front());
    } else {
      group->multiple = true;
      group->body = multiple_service(group_services);
    }
    group->sequence = next_sequence();
    out.push_back(std::move(group));
    group.reset();
    group_services.clear();
  };
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    const ParsedTag& p = (*parsed)[i];
    if (p.error) {
      auto bad = std::make_shared<ReadRequest>();
      bad->items = {i};
      bad->error = p.error;
      out.push_back(std::move(bad));
      continue;
    }
    Bytes count;
    put_u16(count, p.count);
    Bytes svc = mr_request(service::READ_TAG, p.path, count);
    const std::size_t reply = 4 + 2 + (p.structure ? 2 : 0) + p.value_size;
    if (reply > budget || svc.size() > budget) {
      auto frag = std::make_shared<ReadRequest>();
      frag->items = {i};
      frag->fragmented = true;
      Bytes data;
      put_u16(data, p.count);
      put_u32(data, 0);
      frag->body = mr_request(service::READ_TAG_FRAGMENTED, p.path, data);
      frag->sequence = next_sequence();
      out.push_back(std::move(frag));
      continue;
    }
    if (micro800()) {
      auto one = std::make_shared<ReadRequest>();
      one->items = {i};
      one->body = std::move(svc);
      one->sequence = next_sequence();
      out.push_back(std::move(one));
      continue;
    }
    // Multiple Service Packet header: service, path (6), count; 2 bytes of
    // offset per service, in the request and in the reply.
    if (group && (group_request + 2 + svc.size() > budget || group_reply + 2 + reply > budget)) flush();
    if (!group) {
      group = std::make_shared<ReadRequest>();
      group_request = 2 + 4 + 2;
      group_reply = 4 + 2;
    }
    group->items.push_back(i);
    group_request += 2 + svc.size();
    group_reply += 2 + reply;
    group_services.push_back(std::move(svc));
  }
  flush();
  return out;
}

namespace {

std::string item_error(const MrReply& mr) {
  if (mr.status == 0x04 || mr.status == 0x05)
    return fmt::format("tag doesn't exist ({})", status_text(mr.status));
  return status_text(mr.status, mr.ext_status);
}

}  // namespace

asio::awaitable<std::vector<TagResult>> LogixClient::read_tags(std::vector<std::string> names) {
  Impl& d = *impl_;
  auto parsed = parse_tag_requests(names, RequestKind::READ);
  auto requests = build_read_requests(parsed);
  std::vector<TagResult> results(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    results[i].tag = names[i];
    if (i < parsed->size()) results[i].type = (*parsed)[i].type_name;
  }
  auto settle = [&](std::size_t i, ByteView reply) {
    const ParsedTag& p = (*parsed)[i];
    try {
      MrReply mr = parse_mr_reply(reply);
      if (mr.service != service::READ_TAG) throw CipError("malformed reply: another service answered");
      if (mr.status != STATUS_OK) {
        results[i].error = item_error(mr);
        return;
      }
      results[i].value = decode_value(p, mr.data);
    } catch (const CipError& e) {
      results[i].error = e.what();
    }
  };
  for (const ReadRequestPtr& req : requests) {
    if (req->error) {
      for (auto i : req->items) results[i].error = *req->error;
      continue;
    }
    if (req->fragmented) {
      const std::size_t i = req->items.front();
      const ParsedTag& p = (*parsed)[i];
      Bytes value;
      Bytes head;
      Bytes msg = req->message();
      for (;;) {
        Bytes raw = co_await d.connected_request(std::move(msg), io_timeout);
        MrReply mr;
        try {
          mr = parse_mr_reply(raw);
          if (mr.service != service::READ_TAG_FRAGMENTED) throw CipError("malformed reply: another service answered");
        } catch (const CipError& e) {
          results[i].error = e.what();
          break;
        }
        if (mr.status != STATUS_OK && mr.status != STATUS_PARTIAL) {
          results[i].error = item_error(mr);
          break;
        }
        Reader r(mr.data);
        std::size_t type_len = 0;
        try {
          const std::uint16_t type = r.u16();
          // A structure's type word carries its handle: 2 bytes more.
          if (type == types::STRUCT) r.u16();
          type_len = r.pos();
          if (head.empty()) head.assign(mr.data.begin(), mr.data.begin() + static_cast<std::ptrdiff_t>(type_len));
        } catch (const CipError& e) {
          results[i].error = e.what();
          break;
        }
        ByteView chunk = mr.data.subspan(type_len);
        if (value.size() + chunk.size() > p.value_size) {
          results[i].error = "reply data beyond the value's size";
          break;
        }
        value.insert(value.end(), chunk.begin(), chunk.end());
        if (mr.status == STATUS_OK) {
          Bytes all = head;
          put_bytes(all, value);
          try {
            results[i].value = decode_value(p, all);
          } catch (const CipError& e) {
            results[i].error = e.what();
          }
          break;
        }
        if (chunk.empty()) {
          results[i].error = "partial reply without data";
          break;
        }
        Bytes data;
        put_u16(data, p.count);
        put_u32(data, static_cast<std::uint32_t>(value.size()));
        msg.clear();
        put_u16(msg, next_sequence());
        put_bytes(msg, mr_request(service::READ_TAG_FRAGMENTED, p.path, data));
      }
      continue;
    }
    Bytes raw = co_await d.connected_request(req->message(), io_timeout);
    if (!req->multiple) {
      settle(req->items.front(), raw);
      continue;
    }
    try {
      MrReply mr = parse_mr_reply(raw);
      if (mr.service != service::MULTIPLE_SERVICE) throw CipError("malformed reply: another service answered");
      if (mr.status != STATUS_OK && mr.status != STATUS_EMBEDDED) throw CipError(status_text(mr.status, mr.ext_status));
      auto replies = split_multiple_reply(mr.data);
      if (replies.size() != req->items.size()) throw CipError("reply holds another number of services");
      for (std::size_t k = 0; k < replies.size(); ++k) settle(req->items[k], replies[k]);
    } catch (const CipError& e) {
      for (auto i : req->items)
        if (!results[i].error && results[i].value.is_null()) results[i].error = e.what();
    }
  }
  co_return results;
}

asio::awaitable<TagResult> LogixClient::write_tag_value(std::string name, Json value) {
  Impl& d = *impl_;
  auto parsed = parse_tag_requests({name}, RequestKind::WRITE);
  const ParsedTag& p = parsed->front();
  TagResult result;
  result.tag = name;
  result.type = p.type_name;
  if (p.error) {
    result.error = p.error;
    co_return result;
  }
  std::string error;
  std::optional<Bytes> req;
  if (p.bit >= 0) {
    if (!value.is_boolean() && !value.is_number()) {
      result.error = "a bit takes true or false";
      co_return result;
    }
    const bool on = value.is_boolean() ? value.get<bool>() : value.get<double>() != 0;
    req = bit_write_request(p.path, atomic_size(p.type_code), p.bit, on, error);
  } else {
    req = write_request(p, value, error);
  }
  if (!req) {
    result.error = error;
    co_return result;
  }
  Bytes msg;
  put_u16(msg, next_sequence());
  put_bytes(msg, *req);
  Bytes raw = co_await d.connected_request(std::move(msg), io_timeout);
  try {
    MrReply mr = parse_mr_reply(raw);
    if (mr.status != STATUS_OK)
      result.error = mr.status == 0x04 || mr.status == 0x05 ? item_error(mr)
                                                            : "write refused: " + status_text(mr.status, mr.ext_status);
    else if (mr.service != (*req)[0] || !mr.data.empty())
      // Not the answer of this write: whether it was done is unknown.
      result.error = "malformed reply to the write";
    else
      result.value = value;
  } catch (const CipError& e) {
    result.error = e.what();
  }
  co_return result;
}

}  // namespace ox::drivers::ethernetip
