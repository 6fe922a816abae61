#include "drivers/s7/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace ox::drivers::s7 {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Room for a few answers of the largest PDU.
constexpr std::size_t RX_CAPACITY = 4 * proto::MAX_FRAME;

bool cancelled(asio::cancellation_state cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

// The text of a link failure, in the form the driver's messages look into.
std::string link_text(const error_code& ec) {
  if (ec == asio::error::eof) return "connection closed by peer";
  if (ec.category() == boost::system::system_category())
    return fmt::format("[Errno {}] {}", ec.value(), std::strerror(ec.value()));
  return ec.message();
}

}  // namespace

struct S7Client::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Executor ex) : socket(ex), resolver(ex), rx(RX_CAPACITY) {}

  tcp::socket socket;
  tcp::resolver resolver;
  std::vector<std::uint8_t> rx;
  std::size_t rx_begin = 0;
  std::size_t rx_end = 0;
  std::uint16_t next_ref = 0;
  int pdu = 0;
  bool up = false;    // COTP and Setup Communication done
  bool busy = false;  // a job is out

  void close() {
    error_code ec;
    if (socket.is_open()) socket.close(ec);
    rx_begin = rx_end = 0;
    up = false;
    pdu = 0;
  }

  std::size_t available() const { return rx_end - rx_begin; }

  // A failure of the link: the caller's own cancellation passes through and
  // leaves the link as it is (what was received stays buffered); anything
  // else closes it.
  asio::awaitable<void> fail_link(error_code ec, std::string_view during) {
    if (cancelled(co_await asio::this_coro::cancellation_state) ||
        ec == asio::error::operation_aborted) {
      if (!socket.is_open()) throw ConnectionError(std::string(during) + ": connection closed");
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    close();
    throw ConnectionError(link_text(ec));
  }

  asio::awaitable<void> read_more(std::string_view during) {
    if (rx_begin == rx_end) {
      rx_begin = rx_end = 0;
    } else if (rx_end == rx.size()) {
      std::memmove(rx.data(), rx.data() + rx_begin, available());
      rx_end -= rx_begin;
      rx_begin = 0;
    }
    auto [ec, n] = co_await socket.async_read_some(
        asio::buffer(rx.data() + rx_end, rx.size() - rx_end), as_tuple_awaitable);
    rx_end += n;
    if (ec) co_await fail_link(ec, during);
  }

  // The next whole TPKT frame. A frame that cannot be delimited leaves the
  // stream out of step: the link is closed.
  asio::awaitable<proto::Bytes> read_frame(std::string_view during) {
    while (available() < proto::TPKT_HEADER) co_await read_more(during);
    std::size_t n = 0;
    try {
      n = proto::tpkt_length(std::span(rx.data() + rx_begin, proto::TPKT_HEADER));
    } catch (const proto::FrameError& e) {
      close();
      throw ProtocolError(std::string("invalid answer: ") + e.what());
    }
    while (available() < n) co_await read_more(during);
    proto::Bytes frame(rx.begin() + static_cast<std::ptrdiff_t>(rx_begin),
                       rx.begin() + static_cast<std::ptrdiff_t>(rx_begin + n));
    rx_begin += n;
    co_return frame;
  }

  asio::awaitable<void> send(const proto::Bytes& frame) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), as_tuple_awaitable);
    if (!ec) co_return;
    // Half a job in the stream would make the CPU read the next one as its
    // tail: only a fresh connection is safe after that.
    if (n > 0) close();
    co_await fail_link(ec, "send");
  }

  // One job and the answer with its reference; answers with another
  // reference are late answers to abandoned jobs.
  asio::awaitable<proto::Answer> job(proto::Bytes pdu_bytes) {
    if (!socket.is_open()) throw ConnectionError("not connected");
    if (busy) throw std::logic_error("S7Client: one job at a time");
    busy = true;
    struct Done {
      bool& b;
      ~Done() { b = false; }
    } done{busy};
    const std::uint16_t ref = ++next_ref == 0 ? ++next_ref : next_ref;
    proto::set_reference(pdu_bytes, ref);
    co_await send(proto::frame_job(pdu_bytes));
    for (;;) {
      const proto::Bytes frame = co_await read_frame("answer");
      proto::Answer a;
      try {
        const auto kind = proto::cotp_kind(frame);
        if (kind == proto::Cotp::DISCONNECT_REQUEST) {
          close();
          throw ConnectionError("ISO-on-TCP: disconnect request from peer");
        }
        if (kind != proto::Cotp::DATA) continue;
        a = proto::parse_answer(proto::data_payload(frame));
      } catch (const proto::FrameError& e) {
        close();
        throw ProtocolError(std::string("invalid answer: ") + e.what());
      }
      if (a.ref != ref) continue;
      co_return a;
    }
  }

  asio::awaitable<void> connect(std::string host, int port, int local_tsap, int remote_tsap,
                                int pdu_request) {
    close();
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
      std::tie(ec) = co_await socket.async_connect(
          tcp::endpoint(address, static_cast<unsigned short>(port)), as_tuple_awaitable);
    } else {
      auto [rec, results] =
          co_await resolver.async_resolve(host, std::to_string(port), as_tuple_awaitable);
      ec = rec;
      if (!ec)
        std::tie(ec, std::ignore) =
            co_await asio::async_connect(socket, results, as_tuple_awaitable);
    }
    if (ec) {
      close();
      if (cancelled(co_await asio::this_coro::cancellation_state))
        throw boost::system::system_error(ec);
      throw ConnectionError(link_text(ec));
    }
    socket.set_option(tcp::no_delay(true), ec);
    try {
      co_await send(proto::connect_request(local_tsap, remote_tsap));
      proto::Bytes cc;
      try {
        cc = co_await read_frame("COTP connect");
      } catch (const ConnectionError& e) {
        throw ConnectionError(std::string("ISO-on-TCP: COTP connect failed: ") + e.what());
      }
      proto::Cotp kind{};
      try {
        kind = proto::cotp_kind(cc);
      } catch (const proto::FrameError& e) {
        throw ConnectionError(std::string("ISO-on-TCP: invalid COTP answer: ") + e.what());
      }
      if (kind == proto::Cotp::DISCONNECT_REQUEST)
        throw ConnectionError("ISO-on-TCP: COTP connection rejected (DR)");
      if (kind != proto::Cotp::CONNECT_CONFIRM)
        throw ConnectionError("ISO-on-TCP: COTP connection not confirmed");
      proto::Answer a = co_await job(proto::setup_communication(pdu_request));
      if (a.error != 0)
        throw ProtocolError(
            fmt::format("S7 Setup Communication: PDU negotiation rejected (error 0x{:04X})",
                        a.error),
            a.error);
      int granted = 0;
      try {
        granted = proto::parse_setup(a);
      } catch (const proto::FrameError& e) {
        throw ProtocolError(
            std::string("S7 Setup Communication: invalid PDU negotiation answer: ") + e.what());
      }
      // Below this not even one item fits; above what we asked for the
      // CPU would send answers we refuse as too long.
      if (granted < proto::MIN_PDU || granted > std::max(pdu_request, proto::MIN_PDU))
        throw ProtocolError(
            fmt::format("S7 Setup Communication: PDU length {} not usable", granted));
      pdu = granted;
      up = true;
    } catch (...) {
      close();
      throw;
    }
  }

  asio::awaitable<proto::Answer> checked(proto::Bytes pdu_bytes) {
    if (!up) throw ConnectionError("not connected");
    proto::Answer a = co_await job(std::move(pdu_bytes));
    if (a.error != 0)
      throw ProtocolError(fmt::format("CPU : function refused, error code 0x{:04X}", a.error),
                          a.error);
    co_return a;
  }

  asio::awaitable<proto::Szl> szl(std::uint16_t id, std::uint16_t index) {
    proto::Answer a = co_await checked(proto::read_szl(id, index));
    try {
      co_return proto::parse_szl(a);
    } catch (const proto::SzlRefused& e) {
      throw ProtocolError(e.what(), e.code);
    } catch (const proto::FrameError& e) {
      throw ProtocolError(std::string("invalid SZL answer: ") + e.what());
    }
  }
};

S7Client::S7Client(Executor ex) : impl_(std::make_shared<Impl>(std::move(ex))) {}

S7Client::~S7Client() { impl_->close(); }

int S7Client::rack_slot_tsap(int connection_type, int rack, int slot) {
  return (connection_type << 8) | (rack << 5) | slot;
}

bool S7Client::connected() const { return impl_->up && impl_->socket.is_open(); }

int S7Client::pdu_length() const { return connected() ? impl_->pdu : 0; }

void S7Client::close() { impl_->close(); }

asio::awaitable<void> S7Client::connect(std::string host, int port, int local_tsap, int remote_tsap,
                                        int pdu_request) {
  auto impl = impl_;  // the frame keeps the state alive even if the client goes first
  co_await impl->connect(std::move(host), port, local_tsap, remote_tsap, pdu_request);
}

asio::awaitable<proto::Answer> S7Client::exchange(proto::Bytes pdu) {
  auto impl = impl_;
  co_return co_await impl->checked(std::move(pdu));
}

asio::awaitable<std::vector<proto::ItemResult>> S7Client::read_var(
    std::vector<proto::ReadItem> items) {
  auto impl = impl_;
  proto::Answer a = co_await impl->checked(proto::read_var(items));
  try {
    co_return proto::parse_read(a, items);
  } catch (const proto::FrameError& e) {
    // The stream is in step (the frame was whole), but the answer is
    // not one to trust.
    throw ProtocolError(std::string("invalid Read Var answer: ") + e.what());
  }
}

asio::awaitable<void> S7Client::write_var(Area area, int db, int start, proto::Transport t,
                                          std::vector<std::uint8_t> data) {
  auto impl = impl_;
  proto::Answer a = co_await impl->checked(proto::write_var(area, db, start, t, data));
  std::uint8_t rc = 0;
  try {
    rc = proto::parse_write(a);
  } catch (const proto::FrameError& e) {
    throw ProtocolError(std::string("invalid Write Var answer: ") + e.what());
  }
  if (rc != 0xFF)
    throw ProtocolError(fmt::format("CPU : item refused by the CPU (0x{:02x})", rc), 0, rc);
}

asio::awaitable<std::vector<std::uint8_t>> S7Client::read_area(Area area, int db, int start,
                                                               int size) {
  auto impl = impl_;
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::max(0, size)));
  while (static_cast<int>(out.size()) < size) {
    // Answer header 14 and item header 4 leave PDU - 18 bytes of data.
    const int chunk = std::max(1, std::min(size - static_cast<int>(out.size()), impl->pdu - 18));
    std::vector<proto::ReadItem> item{{area, db, start + static_cast<int>(out.size()), chunk}};
    proto::Answer a = co_await impl->checked(proto::read_var(item));
    std::vector<proto::ItemResult> r;
    try {
      r = proto::parse_read(a, item);
    } catch (const proto::FrameError& e) {
      throw ProtocolError(std::string("invalid Read Var answer: ") + e.what());
    }
    if (r[0].return_code != 0xFF)
      throw ProtocolError(fmt::format("CPU : item refused by the CPU (0x{:02x})", r[0].return_code),
                          0, r[0].return_code);
    if (static_cast<int>(r[0].data.size()) != chunk)
      throw ProtocolError(
          fmt::format("CPU : item answered {} of {} bytes", r[0].data.size(), chunk));
    out.insert(out.end(), r[0].data.begin(), r[0].data.end());
  }
  co_return out;
}

asio::awaitable<std::string> S7Client::cpu_module_name() {
  auto impl = impl_;
  // 0x011C index 7 is the one record of the module name and fits any PDU;
  // the full 0x001C list is the fallback of CPUs that lack the partial list.
  std::optional<proto::Szl> s;
  try {
    s = co_await impl->szl(0x011C, 0x0007);
  } catch (const ProtocolError&) {
    if (!impl->up) throw;
  }
  if (!s) s = co_await impl->szl(0x001C, 0x0000);
  for (const auto& rec : s->records) {
    if (rec.size() < 2 || ((rec[0] << 8) | rec[1]) != 0x0007) continue;
    co_return std::string(rec.begin() + 2, rec.end());
  }
  throw ProtocolError("SZL without the module type name");
}

asio::awaitable<CpuState> S7Client::cpu_state() {
  auto impl = impl_;
  const proto::Szl s = co_await impl->szl(0x0424, 0x0000);
  if (s.records.empty() || s.records[0].size() < 4)
    throw ProtocolError("SZL 0x0424 without a record");
  const int mode = s.records[0][3] & 0x0F;
  if (mode == 0x08) co_return CpuState::RUN;
  if (mode >= 1 && mode <= 4) co_return CpuState::STOP;
  co_return CpuState::UNKNOWN;
}

}  // namespace ox::drivers::s7
