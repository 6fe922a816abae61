#include <gtest/gtest.h>
#include <sys/stat.h>

#include <latch>
#include <thread>

#include "orvantix/secrets/fernet.hpp"
#include "orvantix/secrets/pki.hpp"
#include "tests/drivers/python_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::secrets {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMissingKey = "chave das senhas (data/pki/secret.key) não encontrada";
constexpr std::string_view kOtherKey = "senha guardada com outra chave (data/pki/secret.key)";

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const SecretError& e) {
    return e.message();
  }
  return "(no error)";
}

class SecretTest : public ::testing::Test {
 protected:
  fs::path folder() const { return tmp / "pki"; }
  fs::path key_file() const { return folder() / "secret.key"; }

  test::TempDir tmp;
  Pki pki{tmp / "pki"};
};

TEST(Fernet, MakesTheTokenOfTheFormatsReferenceVector) {
  auto f = Fernet::from_key("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");
  ASSERT_TRUE(f);
  std::array<unsigned char, 16> iv{};
  for (unsigned i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i);
  const std::string token =
      "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_"
      "5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
  EXPECT_EQ(f->encrypt_at("hello", 499162800, iv), token);
  EXPECT_EQ(f->decrypt(token), "hello");
  // One flipped character anywhere breaks the signature.
  std::string bad = token;
  bad[40] = bad[40] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(f->decrypt(bad));
  EXPECT_FALSE(Fernet::from_key("c3VwZXI="));  // too short for a key
}

TEST_F(SecretTest, FirstProtectionMakesAnOwnerOnlyKeyAndTokensRoundTrip) {
  EXPECT_FALSE(fs::exists(folder()));
  const std::string a = pki.encrypt("abc");
  const std::string b = pki.encrypt("abc");

  const std::string key = test::read_file(key_file());
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(a.substr(0, 4), "enc:");
  EXPECT_EQ(a.size(), 104u);
  EXPECT_NE(a, b);
  EXPECT_EQ(pki.decrypt(a), "abc");
  EXPECT_EQ(pki.decrypt(b), "abc");
  EXPECT_EQ(pki.decrypt(pki.encrypt("ação")), "ação");
  // The key is the one on disk: a fresh store on the same folder opens it.
  EXPECT_EQ(Pki(folder()).decrypt(a), "abc");
}

TEST_F(SecretTest, TokenLengthGrowsByWholeBlocks) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {1, 100}, {15, 100}, {16, 120}, {31, 120}, {32, 140}};
  for (const auto& [n, chars] : cases) {
    const std::string stored = pki.encrypt(std::string(n, 'x'));
    EXPECT_EQ(stored.size(), 4 + chars) << n;
    EXPECT_EQ(pki.decrypt(stored), std::string(n, 'x'));
  }
}

TEST_F(SecretTest, EmptyAndPlainValuesPassThrough) {
  EXPECT_EQ(pki.encrypt(""), "");
  EXPECT_EQ(pki.decrypt(""), "");
  EXPECT_EQ(pki.decrypt("abc"), "abc");
  EXPECT_FALSE(fs::exists(folder()));  // nothing above needed a key

  const std::string stored = pki.encrypt("abc");
  EXPECT_EQ(pki.encrypt(stored), stored);  // not protected twice
}

TEST_F(SecretTest, PlainPasswordBeginningWithThePrefixIsProtected) {
  for (std::string plain : {"enc:", "enc:minha-senha", "enc:gAAAAA", "enc:ação"}) {
    const std::string stored = pki.encrypt(plain);
    EXPECT_NE(stored, plain);
    EXPECT_EQ(pki.decrypt(stored), plain);
  }
  // A caller holding a plain value can insist on protecting it.
  const std::string stored = pki.encrypt("abc");
  const std::string twice = pki.encrypt_plain(stored);
  EXPECT_NE(twice, stored);
  EXPECT_EQ(pki.decrypt(twice), stored);
}

TEST_F(SecretTest, SecretsThatCannotBeOpenedFailWithTheirMessages) {
  const std::string stored = pki.encrypt("abc");
  fs::remove(key_file());
  EXPECT_EQ(error_of([&] { pki.decrypt(stored); }), kMissingKey);
  EXPECT_FALSE(fs::exists(key_file()));  // opening never creates a key

  pki.encrypt("x");  // a new key
  std::string truncated = stored.substr(0, stored.size() - 4);
  for (const std::string& s : {stored, std::string("enc:"), std::string("enc:ção"), truncated}) {
    EXPECT_EQ(error_of([&] { pki.decrypt(s); }), kOtherKey) << s;
  }
}

TEST_F(SecretTest, KeyFileIsReadTrimmedAndAnInvalidOneIsRefusedUntouched) {
  const std::string key = Fernet::generate_key();
  tmp.write("pki/secret.key", key + "\r\n");
  const std::string stored = pki.encrypt("abc");
  EXPECT_EQ(pki.decrypt(stored), "abc");
  EXPECT_EQ(Fernet::from_key(key)->decrypt(stored.substr(4)), "abc");

  tmp.write("pki/secret.key", "not a key");
  EXPECT_THROW(pki.encrypt("abc"), SecretError);
  EXPECT_THROW(pki.decrypt(stored), SecretError);
  EXPECT_EQ(test::read_file(key_file()), "not a key");
}

TEST_F(SecretTest, ConcurrentFirstProtectionsAgreeOnOneKey) {
  // Each round starts without a key; every thread's secret must open with the
  // key that stays, and no temporary file may be left behind.
  constexpr int kThreads = 8;
  for (int round = 0; round < 25; ++round) {
    Pki store(tmp / ("r" + std::to_string(round)));
    std::vector<std::string> stored(kThreads);
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        stored[t] = store.encrypt("senha" + std::to_string(t));
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(store.decrypt(stored[t]), "senha" + std::to_string(t)) << "round " << round;
    }
    ASSERT_EQ(std::distance(fs::directory_iterator(store.dir()), fs::directory_iterator()), 1);
  }
}

TEST_F(SecretTest, TokensInteroperateWithAnIndependentFernet) {
  const std::string plain = "ação ✓ senha";
  const std::string ours = pki.encrypt(plain);
  const std::string script = R"(
import sys
from cryptography.fernet import Fernet
f = Fernet(open(sys.argv[1], 'rb').read().strip())
print(f.decrypt(sys.argv[2].encode()).decode())
print(f.encrypt(sys.argv[3].encode()).decode())
)";
  auto r = test::run_python(tmp.path(), script, {key_file().string(), ours.substr(4), plain});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(r.out.substr(0, nl), plain);
  std::string theirs = r.out.substr(nl + 1);
  while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
  EXPECT_EQ(pki.decrypt("enc:" + theirs), plain);
}

}  // namespace
}  // namespace ox::secrets
