#pragma once
// Our client side of the MC protocol (SLMP) in binary code: the 3E and 1E
// request builders and answer parsers, the value codec, and the Transport
// that carries one request at a time over TCP or UDP. No protocol library
// is used.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/base.hpp"
#include "drivers/melsec/address.hpp"
#include "orvantix/async/asio.hpp"

namespace ox::drivers::melsec {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The controller could not be reached or its answer could not be read; the
// connection is dropped by whoever catches it.
class CommError : public std::runtime_error {
 public:
  explicit CommError(const std::string& message) : std::runtime_error(message) {}
};

// The controller answered with an end code; the connection stays usable.
class PlcError : public std::runtime_error {
 public:
  explicit PlcError(int code, std::string frame = "3E");
  int code;
  std::string frame;
};

// A request argument that does not fit its field: no request is built.
class FrameArgumentError : public std::invalid_argument {
 public:
  explicit FrameArgumentError(const std::string& m) : std::invalid_argument(m) {}
};

// A value the codec refuses, with the message the user sees.
class CodecError : public std::invalid_argument {
 public:
  explicit CodecError(const std::string& m) : std::invalid_argument(m) {}
};

struct EndCode {
  int code;
  std::string_view text;
};

inline constexpr std::array<EndCode, 15> END_CODES{{
    {0xC050, "o CLP está em código ASCII: configure a conexão como Binário"},
    {0xC051, "quantidade de pontos acima do limite do CLP"},
    {0xC052, "quantidade de pontos acima do limite do CLP"},
    {0xC053, "quantidade de pontos acima do limite do CLP"},
    {0xC054, "quantidade de pontos acima do limite do CLP"},
    {0xC055, "a quantidade de dados não confere com a quantidade de pontos"},
    {0xC056, "endereço acima da faixa do dispositivo no CLP"},
    {0xC058, "tamanho do pedido não confere"},
    {0xC059, "comando não suportado por este CLP (confira o tipo de CLP e o frame)"},
    {0xC05B, "o CLP não permite ler ou escrever esse dispositivo"},
    {0xC05C, "pedido inválido para esse dispositivo"},
    {0xC05F, "pedido não aceito por este CLP"},
    {0xC060, "pedido inválido (bit em dispositivo de palavra ou o contrário)"},
    {0xC061, "tamanho dos dados não confere"},
    {0x4031, "endereço fora da faixa configurada nos parâmetros do CLP"},
}};

inline constexpr int MAX_WORDS_3E = 960;
inline constexpr int MAX_WORDS_1E = 64;
// The one-byte point count of a 1E request reaches 256 (sent as 0).
inline constexpr int MAX_POINTS_1E = 256;

std::string plc_error_message(int code, std::string_view frame);

// 3E frames (Q-series device format). Arguments that do not fit their field
// throw FrameArgumentError.
Bytes _head_3e(std::int64_t network, std::int64_t station, std::int64_t module_io, ByteView data);
Bytes read_words_3e(std::int64_t code, std::int64_t start, std::int64_t words, std::int64_t timer,
                    std::int64_t network = 0, std::int64_t station = 0, std::int64_t module_io = 1023);
Bytes write_words_3e(std::int64_t code, std::int64_t start, ByteView data, std::int64_t timer,
                     std::int64_t network = 0, std::int64_t station = 0, std::int64_t module_io = 1023);
Bytes write_bits_3e(std::int64_t code, std::int64_t start, const std::vector<bool>& bits,
                    std::int64_t timer, std::int64_t network = 0, std::int64_t station = 0,
                    std::int64_t module_io = 1023);
// The response data of a whole 3E answer; CommError or PlcError.
Bytes parse_3e(ByteView resp);

// 1E frames. A count outside 1..256 cannot be carried by the one-byte field
// and is refused rather than sent as its low byte.
Bytes read_words_1e(std::string_view device, std::int64_t start, std::int64_t words, std::int64_t timer);
Bytes write_words_1e(std::string_view device, std::int64_t start, ByteView data, std::int64_t timer);
Bytes write_bits_1e(std::string_view device, std::int64_t start, const std::vector<bool>& bits,
                    std::int64_t timer);
Bytes parse_1e(ByteView resp, int cmd);

// One variable's value from its device words (little-endian, lowest word
// first), and back. Both throw CodecError.
Value decode(ByteView words, const McAddress& a, std::string_view mc_type, std::int64_t length = 0);
Bytes encode(const Value& value, const McAddress& a, std::string_view mc_type, std::int64_t length = 0);

// One connection to one controller, one request at a time. Every failure to
// connect, send or receive is a CommError with a message for the user.
class Transport {
 public:
  // Does no input or output.
  Transport(Executor ex, std::string host, int port, bool udp, std::string frame, double timeout);
  // Closes what is open.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const std::string host;
  const int port;
  const bool udp;
  const std::string frame;
  const double timeout;

  bool open() const;
  asio::awaitable<void> connect();
  // Closing a socket does not block, so there is nothing to wait for.
  void close();
  // Sends `req` and returns the whole answer. `expect_1e` is the number of
  // data bytes a successful 1E answer carries (TCP only). An exchange that
  // ends after the request went out and before its whole answer was read
  // (time-out, lost link, cancellation of the caller) closes the transport:
  // the answer may still arrive and must never be read as the next one's.
  asio::awaitable<Bytes> exchange(Bytes req, std::size_t expect_1e = 0);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ox::drivers::melsec
