// Password hashes, checked against python3's hashlib.scrypt as an
// independent implementation, and the random material of sessions.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "orvantix/auth/passwords.hpp"

namespace ox::auth {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::string hex(std::string_view s) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Runs a python3 program with hex-encoded arguments; its standard output.
std::string python(const std::string& program, const std::vector<std::string>& args) {
  std::string cmd = std::string(kPython) + " -c '" + program + "'";
  for (const auto& a : args) cmd += " " + a;
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::vector<std::string> fields(const std::string& h) {
  std::vector<std::string> f;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= h.size(); ++i)
    if (i == h.size() || h[i] == '$') {
      f.push_back(h.substr(start, i - start));
      start = i + 1;
    }
  return f;
}

TEST(AuthPasswords, HashTextLayout) {
  const std::string a = hash_password("Segredo#1");
  const std::string b = hash_password("Segredo#1");
  EXPECT_NE(a, b);  // fresh salt each time
  for (const auto& h : {a, b}) {
    EXPECT_EQ(h.size(), 86u) << h;
    auto f = fields(h);
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0], "scrypt");
    EXPECT_EQ(f[1], "16384");
    EXPECT_EQ(f[2], "8");
    EXPECT_EQ(f[3], "1");
    std::string salt, key;
    ASSERT_TRUE(base64_decode_lenient(f[4], salt));
    ASSERT_TRUE(base64_decode_lenient(f[5], key));
    EXPECT_EQ(salt.size(), 16u);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(f[4].substr(22), "==");
    EXPECT_EQ(f[5].back(), '=');
    EXPECT_TRUE(verify_password("Segredo#1", h));
    EXPECT_FALSE(verify_password("segredo#1", h));
    EXPECT_FALSE(verify_password("Segredo#1 ", h));
  }
}

TEST(AuthPasswords, AgreesWithPythonScryptBothWays) {
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "no python3";
  const std::string password = "Ação-1 çÉ€";
  // Our hash, checked by python's derivation.
  const std::string ours = hash_password(password);
  const std::string check =
      "import sys,hashlib,base64;h=bytes.fromhex(sys.argv[1]).decode();p=bytes.fromhex(sys.argv[2]);"
      "a,n,r,q,s,k=h.split(\"$\");"
      "print(hashlib.scrypt(p,salt=base64.b64decode(s),n=int(n),r=int(r),p=int(q),dklen=32)"
      "==base64.b64decode(k))";
  EXPECT_EQ(python(check, {hex(ours), hex(password)}), "True");

  // Python's text in the same layout, checked by ours.
  const std::string make =
      "import sys,hashlib,base64,os;p=bytes.fromhex(sys.argv[1]);s=os.urandom(16);"
      "k=hashlib.scrypt(p,salt=s,n=16384,r=8,p=1,dklen=32);"
      "print(\"scrypt$16384$8$1$\"+base64.b64encode(s).decode()+\"$\"+base64.b64encode(k).decode())";
  const std::string theirs = python(make, {hex(password)});
  ASSERT_EQ(theirs.size(), 86u) << theirs;
  EXPECT_TRUE(verify_password(password, theirs));
  EXPECT_FALSE(verify_password("Ação-1", theirs));
}

TEST(AuthPasswords, FixedVectorsFromAnotherTool) {
  // Made with hashlib.scrypt: N=1024 with a 16-byte key, and the empty password.
  EXPECT_TRUE(verify_password("Ação-1", "scrypt$1024$8$1$AAECAwQFBgcICQoLDA0ODw==$ZL2/lTNFqQPHdTg1Z9fdOw=="));
  const std::string empty = "scrypt$16384$8$1$AAECAwQFBgcICQoLDA0ODw==$0xv24VsXC2JG+Z8qF/PLNl4lrO4CjCW5okKsht1CLoY=";
  EXPECT_TRUE(verify_password("", empty));
  EXPECT_FALSE(verify_password(" ", empty));
  // The same letters in another normalisation form (decomposed ç) do not match.
  EXPECT_FALSE(verify_password("Ac\xcc\xa7\xc3\xa3o-1", "scrypt$1024$8$1$AAECAwQFBgcICQoLDA0ODw==$ZL2/lTNFqQPHdTg1Z9fdOw=="));
}

TEST(AuthPasswords, MalformedStoredTextsNeverMatch) {
  const std::string good = hash_password("x");
  auto f = fields(good);
  auto join = [](std::vector<std::string> parts) {
    std::string s;
    for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? "$" : "") + parts[i];
    return s;
  };
  const std::string salt = f[4], key = f[5];
  const std::vector<std::string> cases = {
      "",
      "Scrypt$16384$8$1$" + salt + "$" + key,
      "SCRYPT$16384$8$1$" + salt + "$" + key,
      "scrypt$16384$8$1$" + salt,                     // five fields
      "scrypt$16384$8$1$" + salt + "$" + key + "$x",  // seven fields
      "scrypt$abc$8$1$" + salt + "$" + key,
      "scrypt$16384$8$1$" + salt + "$",               // empty key
      "scrypt$16384$8$1$" + salt + "$QQ",             // missing padding
      "scrypt$16383$8$1$" + salt + "$" + key,         // N not a power of two
      "scrypt$32768$8$1$" + salt + "$" + key,         // beyond the 32 MiB limit
      "scrypt$16384$0$1$" + salt + "$" + key,
      "scrypt$16384$8$0$" + salt + "$" + key,
      "scrypt$99999999999999999999999$8$1$" + salt + "$" + key,
      "scrypt$16384$8$1$ação$" + key,                 // non-ASCII Base64
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_password("x", c)) << c;
  EXPECT_FALSE(verify_password("", ""));
  EXPECT_TRUE(verify_password("x", join(f)));
}

TEST(AuthPasswords, LenientBase64) {
  std::string out;
  EXPECT_TRUE(base64_decode_lenient("QUI=junk", out));
  EXPECT_EQ(out, "AB");
  EXPECT_TRUE(base64_decode_lenient("Q U\nJD", out));  // characters outside the alphabet skipped
  EXPECT_EQ(out, "ABC");
  EXPECT_FALSE(base64_decode_lenient("QUI", out));
  EXPECT_FALSE(base64_decode_lenient("Q", out));
  EXPECT_EQ(base64_encode("AB"), "QUI=");
  EXPECT_EQ(base64_encode(""), "");
}

TEST(AuthPasswords, TokensDigestsAndSetupCodes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = new_token();
    ASSERT_EQ(t.size(), 43u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_TRUE(seen.insert(t).second);
    const std::string code = new_setup_code();
    ASSERT_EQ(code.size(), 8u);
    EXPECT_EQ(code.find_first_not_of(SETUP_ALPHABET), std::string::npos);
  }
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(constant_time_equals("ABCD2345", "ABCD2345"));
  EXPECT_FALSE(constant_time_equals("ABCD2345", "ABCD2346"));
  EXPECT_FALSE(constant_time_equals("ABCD", "ABCD2345"));
}

}  // namespace
}  // namespace ox::auth
