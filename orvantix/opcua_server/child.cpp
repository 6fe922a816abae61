#include "orvantix/opcua_server/child.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "orvantix/base/json.hpp"
#include "orvantix/base/msgpack.hpp"

namespace ox::opcua_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The largest frame body either side accepts.
constexpr std::uint32_t MAX_MSG = 268435456;

void send_frame(tcp::socket& s, const Json& msg) {
  std::string body = msgpack::pack(msg);
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  unsigned char hdr[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                          static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  std::array<asio::const_buffer, 2> bufs = {asio::buffer(hdr), asio::buffer(body)};
  asio::write(s, bufs);
}

Json recv_frame(tcp::socket& s) {
  unsigned char hdr[4];
  asio::read(s, asio::buffer(hdr));
  std::uint32_t n = (std::uint32_t(hdr[0]) << 24) | (std::uint32_t(hdr[1]) << 16) |
                    (std::uint32_t(hdr[2]) << 8) | std::uint32_t(hdr[3]);
  if (n > MAX_MSG) throw std::runtime_error("mensagem grande demais");
  std::string body(n, '\0');
  asio::read(s, asio::buffer(body));
  json::ParseLimits limits;
  limits.max_bytes = MAX_MSG;
  return msgpack::unpack(body, limits);
}

// Names why the OPC UA server stack is not available: this build carries
// none, so the child reports it the way a missing library is reported.
std::string stack_missing_text() {
  return "a biblioteca OPC UA não está instalada (ModuleNotFoundError)";
}

}  // namespace

void main(int port, const std::string& token) {
  asio::io_context io;
  tcp::socket sock(io);
  // A supervisor that cannot be reached is an error of the child's start.
  sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
  try {
    Json hello = Json::object();
    hello["op"] = "hello";
    hello["token"] = token;
    hello["kind"] = "main";
    send_frame(sock, hello);
    Json first = recv_frame(sock);
    if (!first.is_object() || first.value("op", Json()) != "init") return;
    Json err = Json::object();
    err["op"] = "error";
    err["error"] = stack_missing_text();
    send_frame(sock, err);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  } catch (const boost::system::system_error&) {
    // A closed or refused connection ends the child quietly.
  } catch (const json::ParseError&) {
  }
  boost::system::error_code ec;
  sock.close(ec);
}

}  // namespace ox::opcua_server
