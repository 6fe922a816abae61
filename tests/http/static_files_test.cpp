// Static folders over loopback: files below the mount are served, and no
// spelling of a path leads outside the folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "orvantix/http/application.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::http {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "SEGREDO-FORA-DA-PASTA";

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("secret.txt", kSecret);
    dir_.write("config/server.json", kSecret);
    dir_.write("www/index.html", "<h1>oi</h1>");
    dir_.write("www/sub/a.css", "body{}");
    dir_.write("www/sub/..hidden", "dots");
    fs::create_symlink(dir_ / "secret.txt", dir_ / "www/link_out");
    fs::create_symlink("sub/a.css", dir_ / "www/link_in");
    fs::create_directory_symlink(dir_.path(), dir_ / "www/dirlink");
    auto app = std::make_shared<Application>();
    app->router().mount_static("/shared", dir_ / "www");
    app->router().get("/shared-after", [](Request&) -> asio::awaitable<Response> { co_return Response::text("x"); });
    served_ = std::make_unique<test::ServedApp>(app);
  }

  test::TempDir dir_;
  std::unique_ptr<test::ServedApp> served_;
};

TEST_F(StaticFiles, ServesFilesBelowTheFolder) {
  test::HttpClient client("127.0.0.1", served_->port());
  struct Ok {
    const char* target;
    const char* body;
    const char* type;
  };
  const Ok ok[] = {
      {"/shared/index.html", "<h1>oi</h1>", "text/html; charset=utf-8"},
      {"/shared/sub/a.css", "body{}", "text/css; charset=utf-8"},
      {"/shared/sub/%61.css", "body{}", "text/css; charset=utf-8"},
      {"/shared/link_in", "body{}", "text/css; charset=utf-8"},
      {"/shared/sub/..hidden", "dots", "application/octet-stream"},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.target);
    auto res = client.get(c.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("content-type"), c.type);
  }
  EXPECT_EQ(client.get("/shared-after").status, 200);
}

TEST_F(StaticFiles, EveryTraversalVariantAnswers404) {
  const char* targets[] = {
      "/shared/../secret.txt",
      "/shared/../config/server.json",
      "/shared/sub/../../secret.txt",
      "/shared/%2e%2e/secret.txt",
      "/shared/%2E%2E/config/server.json",
      "/shared/.%2e/secret.txt",
      "/shared/..%2fsecret.txt",
      "/shared/..%2Fsecret.txt",
      "/shared/sub%2f..%2f..%2fsecret.txt",
      "/shared/%2fetc%2fpasswd",
      "/shared/..\\secret.txt",
      "/shared/sub\\..\\..\\secret.txt",
      "/shared/..%5csecret.txt",
      "/shared/%5C..%5Csecret.txt",
      "/shared/index.html%00.png",
      "/shared/%00",
      "/shared/link_out",
      "/shared/dirlink/secret.txt",
      "/shared/dirlink/config/server.json",
      "/shared/./index.html",
      "/shared//index.html",
      "/shared/sub",
      "/shared/sub/",
      "/shared/",
      "/shared/missing.txt",
      "/shared/%zz",
  };
  test::HttpClient client("127.0.0.1", served_->port());
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    auto res = client.get(t);
    // A malformed escape is not a path at all (400); everything else is "no
    // such file".
    EXPECT_EQ(res.status, std::string_view(t) == "/shared/%zz" ? 400 : 404);
    EXPECT_EQ(res.body.find(kSecret), std::string::npos);
  }
}

TEST_F(StaticFiles, ValidatorsAnswer304) {
  test::HttpClient client("127.0.0.1", served_->port());
  auto first = client.get("/shared/index.html");
  ASSERT_EQ(first.status, 200);
  auto etag = first.header("etag");
  auto modified = first.header("last-modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());

  auto by_tag = client.get("/shared/index.html", {{"if-none-match", "\"other\", " + etag}});
  EXPECT_EQ(by_tag.status, 304);
  EXPECT_TRUE(by_tag.body.empty());
  auto by_date = client.get("/shared/index.html", {{"if-modified-since", modified}});
  EXPECT_EQ(by_date.status, 304);
  EXPECT_EQ(client.get("/shared/index.html", {{"if-none-match", "\"stale\""}}).status, 200);

  dir_.write("www/index.html", "<h1>novo conteúdo</h1>");
  auto changed = client.get("/shared/index.html", {{"if-none-match", etag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "<h1>novo conteúdo</h1>");

  auto head = client.request("HEAD", "/shared/sub/a.css");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "6");
  EXPECT_TRUE(head.body.empty());
  auto post = client.post("/shared/index.html", "{}");
  EXPECT_EQ(post.status, 405);
}

}  // namespace
}  // namespace ox::http
