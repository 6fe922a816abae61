#include "orvantix/auth/passwords.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "orvantix/base/error.hpp"

namespace ox::auth {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A whole decimal number as int("...") reads it: white space around it and a
// sign allowed. False for anything else or a value beyond 64 bits.
bool parse_decimal(std::string_view s, std::int64_t& out) {
  auto sp = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

// scrypt with OpenSSL's default memory limit (32 MiB), which admits
// N = 16384, r = 8 and refuses anything that needs more.
bool derive(std::string_view password, std::string_view salt, std::uint64_t n, std::uint64_t r,
            std::uint64_t p, unsigned char* out, std::size_t out_len) {
  return EVP_PBE_scrypt(password.data(), password.size(),
                        reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), n, r, p,
                        0, out, out_len) == 1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (bytes.size() - i == 1) {
    std::uint32_t v = b(i) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool base64_decode_lenient(std::string_view text, std::string& out) {
  out.clear();
  int quad = 0;
  int pads = 0;
  unsigned left = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return false;  // only ASCII text is decoded at all
    if (c == '=') {
      // A complete padding ends the data; what follows it is ignored.
      if (quad >= 2 && quad + ++pads >= 4) return true;
      continue;
    }
    int v = b64_value(c);
    if (v < 0) continue;
    pads = 0;
    switch (quad) {
      case 0:
        left = static_cast<unsigned>(v);
        quad = 1;
        break;
      case 1:
        out.push_back(static_cast<char>((left << 2) | (static_cast<unsigned>(v) >> 4)));
        left = static_cast<unsigned>(v) & 0x0F;
        quad = 2;
        break;
      case 2:
        out.push_back(static_cast<char>((left << 4) | (static_cast<unsigned>(v) >> 2)));
        left = static_cast<unsigned>(v) & 0x03;
        quad = 3;
        break;
      default:
        out.push_back(static_cast<char>((left << 6) | static_cast<unsigned>(v)));
        left = 0;
        quad = 0;
        break;
    }
  }
  return quad == 0;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw Error("unavailable", "fonte de números aleatórios indisponível");
  return out;
}

std::string hash_password(std::string_view password) {
  const std::string salt = random_bytes(SCRYPT_SALT_BYTES);
  std::array<unsigned char, SCRYPT_KEY_BYTES> key{};
  if (!derive(password, salt, SCRYPT_N, SCRYPT_R, SCRYPT_P, key.data(), key.size()))
    throw Error("unavailable", "falha ao calcular o hash da senha");
  std::string out = fmt::format(
      "scrypt${}${}${}${}${}", SCRYPT_N, SCRYPT_R, SCRYPT_P, base64_encode(salt),
      base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

bool verify_password(std::string_view password, std::string_view stored) noexcept {
  try {
    std::array<std::string_view, 6> f;
    std::size_t count = 0, start = 0;
    for (std::size_t i = 0; i <= stored.size(); ++i) {
      if (i == stored.size() || stored[i] == '$') {
        if (count == f.size()) return false;
        f[count++] = stored.substr(start, i - start);
        start = i + 1;
      }
    }
    if (count != 6 || f[0] != "scrypt") return false;
    std::int64_t n = 0, r = 0, p = 0;
    if (!parse_decimal(f[1], n) || !parse_decimal(f[2], r) || !parse_decimal(f[3], p)) return false;
    if (n < 2 || r < 1 || p < 1) return false;
    std::string salt, key;
    if (!base64_decode_lenient(f[4], salt) || !base64_decode_lenient(f[5], key)) return false;
    if (key.empty()) return false;
    std::vector<unsigned char> got(key.size());
    if (!derive(password, salt, static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(r),
                static_cast<std::uint64_t>(p), got.data(), got.size()))
      return false;
    const bool same = CRYPTO_memcmp(got.data(), key.data(), key.size()) == 0;
    OPENSSL_cleanse(got.data(), got.size());
    return same;
  } catch (...) {
    // Only allocation can fail here; a check that cannot run is a mismatch.
    return false;
  }
}

std::string new_token() {
  std::string t = base64_encode(random_bytes(32));
  for (char& c : t) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!t.empty() && t.back() == '=') t.pop_back();
  return t;
}

std::string sha256_hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw Error("unavailable", "falha ao calcular SHA-256");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

bool constant_time_equals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string new_setup_code() {
  // 32 symbols: the low 5 bits of a random byte pick one uniformly.
  const std::string raw = random_bytes(SETUP_CODE_LENGTH);
  std::string code;
  for (char c : raw) code += SETUP_ALPHABET[static_cast<unsigned char>(c) & 31];
  return code;
}

}  // namespace ox::auth
