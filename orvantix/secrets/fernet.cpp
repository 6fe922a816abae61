#include "orvantix/secrets/fernet.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace ox::secrets {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kHeader = 1 + 8 + 16;  // version, time, IV
constexpr std::size_t kMac = 32;
// A token longer than this is refused before decoding (a stored password of
// some kilobytes is already far beyond any real one).
constexpr std::size_t kMaxTokenChars = 1u << 20;

int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

std::array<unsigned char, kMac> mac(const std::array<unsigned char, 16>& key,
                                    std::string_view data) {
  std::array<unsigned char, kMac> out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &len) == nullptr ||
      len != kMac) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return out;
}

// The token's bytes into `out` when it has a token's shape: alphabet, whole
// blocks, version byte.
bool token_bytes(std::string_view token, std::string& out) {
  if (token.size() > kMaxTokenChars || !base64url_decode(token, out)) return false;
  if (out.size() < kHeader + 16 + kMac || (out.size() - kHeader - kMac) % 16 != 0) return false;
  return static_cast<unsigned char>(out[0]) == kVersion;
}

void random_bytes(unsigned char* p, std::size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes");
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool base64url_decode(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  out.clear();
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      const int d = decode_char(text[i + k]);
      if (d < 0) return false;
      v = (v << 6) | static_cast<unsigned>(d);
    }
    v <<= 6 * pad;
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return true;
}

std::optional<Fernet> Fernet::from_key(std::string_view key_text) {
  std::string raw;
  const bool ok = base64url_decode(key_text, raw) && raw.size() == 32;
  std::optional<Fernet> f;
  if (ok) {
    f.emplace(Fernet());
    std::copy(raw.begin(), raw.begin() + 16, f->signing_.begin());
    std::copy(raw.begin() + 16, raw.end(), f->encryption_.begin());
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  return f;
}

std::string Fernet::generate_key() {
  std::array<unsigned char, 32> raw{};
  random_bytes(raw.data(), raw.size());
  std::string text =
      base64url_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

Fernet::~Fernet() {
  OPENSSL_cleanse(signing_.data(), signing_.size());
  OPENSSL_cleanse(encryption_.data(), encryption_.size());
}

std::string Fernet::encrypt(std::string_view plain) const {
  std::array<unsigned char, 16> iv{};
  random_bytes(iv.data(), iv.size());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return encrypt_at(plain, static_cast<std::uint64_t>(now), iv);
}

std::string Fernet::encrypt_at(std::string_view plain, std::uint64_t seconds,
                               const std::array<unsigned char, 16>& iv) const {
  std::string data;
  data.reserve(kHeader + plain.size() + 16 + kMac);
  data += static_cast<char>(kVersion);
  for (int shift = 56; shift >= 0; shift -= 8) data += static_cast<char>((seconds >> shift) & 0xFF);
  data.append(reinterpret_cast<const char*>(iv.data()), iv.size());

  CipherCtx ctx;
  if (ctx.p == nullptr ||
      EVP_EncryptInit_ex(ctx.p, EVP_aes_128_cbc(), nullptr, encryption_.data(), iv.data()) != 1) {
    throw std::runtime_error("AES-128-CBC unavailable");
  }
  const std::size_t head = data.size();
  data.resize(head + plain.size() + 16);
  auto* out = reinterpret_cast<unsigned char*>(data.data() + head);
  int n1 = 0;
  int n2 = 0;
  if (EVP_EncryptUpdate(ctx.p, out, &n1, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.p, out + n1, &n2) != 1) {
    throw std::runtime_error("AES-128-CBC failed");
  }
  data.resize(head + static_cast<std::size_t>(n1 + n2));
  const auto m = mac(signing_, data);
  data.append(reinterpret_cast<const char*>(m.data()), m.size());
  return base64url_encode(data);
}

std::optional<std::string> Fernet::decrypt(std::string_view token) const {
  std::string data;
  if (!token_bytes(token, data)) return std::nullopt;
  const std::string_view signed_part(data.data(), data.size() - kMac);
  const auto expect = mac(signing_, signed_part);
  if (CRYPTO_memcmp(expect.data(), data.data() + signed_part.size(), kMac) != 0)
    return std::nullopt;

  const auto* iv = reinterpret_cast<const unsigned char*>(data.data() + 9);
  const auto* ct = reinterpret_cast<const unsigned char*>(data.data() + kHeader);
  const std::size_t ct_len = signed_part.size() - kHeader;
  CipherCtx ctx;
  if (ctx.p == nullptr ||
      EVP_DecryptInit_ex(ctx.p, EVP_aes_128_cbc(), nullptr, encryption_.data(), iv) != 1) {
    throw std::runtime_error("AES-128-CBC unavailable");
  }
  std::string plain(ct_len + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int n1 = 0;
  int n2 = 0;
  if (EVP_DecryptUpdate(ctx.p, out, &n1, ct, static_cast<int>(ct_len)) != 1 ||
      EVP_DecryptFinal_ex(ctx.p, out + n1, &n2) != 1) {
    return std::nullopt;  // bad padding
  }
  plain.resize(static_cast<std::size_t>(n1 + n2));
  return plain;
}

bool Fernet::is_token_shaped(std::string_view token) {
  std::string data;
  return token_bytes(token, data);
}

}  // namespace ox::secrets
