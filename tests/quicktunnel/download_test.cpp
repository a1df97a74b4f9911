// Getting cloudflared: an installed copy is used as it is, otherwise the
// release asset is downloaded from a loopback stand-in into the cache folder.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "network/fake_http_server.hpp"
#include "quicktunnel/download.hpp"
#include "quicktunnel/limits.hpp"
#include "quicktunnel/locate.hpp"
#include "quicktunnel/release_asset.hpp"
#include "support.hpp"

namespace veloway::quicktunnel {
namespace {

using namespace testsupport;
using veloway::testing::FakeHttpServer;
using veloway::testing::Reply;

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!locateExisting("").empty()) GTEST_SKIP() << "a cloudflared is installed on this machine";
    veloway::testing::clearProxyEnvironment();
  }
  Result<std::string> ensure(const std::string& path, const std::string& proxy = "") {
    return EnsureBinary(Context().withTimeout(std::chrono::seconds(20)), cache.str(), proxy,
                        DownloadOptions{server.url(path)});
  }
  // A small executable of this machine.
  static std::string ownProgram() {
    static const std::string program = readFile("/bin/true").value_or("");
    return program;
  }
  fs::path dest() const { return cache.path() / "bin" / "cloudflared"; }
  fs::path tmp() const { return cache.path() / "bin" / "cloudflared.tmp"; }

  ScratchDir cache;
  FakeHttpServer server;
};

TEST_F(DownloadTest, AssetNameFollowsThisMachine) {
  EXPECT_TRUE(defaultDownloadURL().starts_with(
      "https://github.com/cloudflare/cloudflared/releases/latest/download/cloudflared-linux-"));
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  const std::string machine = u.machine;
  if (machine == "x86_64") {
    EXPECT_EQ(detail::releaseAssetName(), "cloudflared-linux-amd64");
  }
  if (machine == "aarch64") {
    EXPECT_EQ(detail::releaseAssetName(), "cloudflared-linux-arm64");
  }
}

TEST_F(DownloadTest, DownloadsIntoTheCacheFolder) {
  server.route("/asset", Reply{200, ownProgram()});
  writeFile(cache.path() / "bin-not-yet", "");
  auto path = ensure("/asset");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dest().string());
  EXPECT_EQ(readFile(dest()), ownProgram());
  EXPECT_EQ(fs::status(dest()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(dest().parent_path()).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_FALSE(fs::exists(tmp()));

  // From now on the cached copy is found and nothing is downloaded.
  ASSERT_TRUE(ensure("/asset"));
  EXPECT_EQ(server.hits("/asset"), 1);
}

TEST_F(DownloadTest, LeftoverTemporaryFileIsReplaced) {
  fs::create_directories(tmp().parent_path());
  writeFile(tmp(), "half of an earlier download");
  server.route("/asset", Reply{200, ownProgram()});
  ASSERT_TRUE(ensure("/asset"));
  EXPECT_FALSE(fs::exists(tmp()));
  EXPECT_EQ(readFile(dest()), ownProgram());
}

TEST_F(DownloadTest, FailedDownloadsLeaveNothingBehind) {
  std::string otherMachine = ownProgram();
  otherMachine[18] = 0x28;  // e_machine: EM_ARM
  otherMachine[19] = 0;
  struct Case {
    const char* what;
    Reply reply;
    std::string message;  // the whole message, or its start when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"not found", Reply{404, "Not Found"}, "download cloudflared helper: HTTP 404"},
      {"server error", Reply{502, ""}, "download cloudflared helper: HTTP 502"},
      {"a web page", Reply{200, "<html>sign in to the network</html>"},
       "download cloudflared helper: not a program for this machine"},
      {"another machine's program", Reply{200, otherMachine},
       "download cloudflared helper: not a program for this machine"},
      {"no answer", Reply{200, "", Reply::Raw}, "download cloudflared helper: "},
      {"cut short", Reply{200, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n\x7f" "ELF", Reply::Raw},
       "download cloudflared helper: "},
      // Downloaded code is run: a redirect may lead to https only.
      {"redirect to http",
       Reply{0, "HTTP/1.1 302 Found\r\nLocation: " + server.url("/asset-plain") + "\r\nContent-Length: 0\r\n\r\n",
             Reply::Raw},
       "download cloudflared helper: "},
  };
  server.route("/asset-plain", Reply{200, ownProgram()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.route("/asset", c.reply);
    auto r = ensure("/asset");
    ASSERT_FALSE(r);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_FALSE(fs::exists(tmp()));
    EXPECT_FALSE(fs::exists(dest()));
  }
  EXPECT_EQ(server.hits("/asset-plain"), 0);
}

TEST_F(DownloadTest, OnlyHttpsOrLoopbackAddresses) {
  for (const std::string url : {"http://example.com/cloudflared", "ftp://127.0.0.1/cloudflared", "file:///bin/true"}) {
    auto r = EnsureBinary(Context().withTimeout(std::chrono::seconds(5)), cache.str(), "", DownloadOptions{url});
    ASSERT_FALSE(r) << url;
    EXPECT_NE(r.error().message().find("https"), std::string::npos) << r.error().message();
    EXPECT_FALSE(fs::exists(dest()));
  }
}

TEST_F(DownloadTest, GoesThroughTheGivenProxy) {
  server.route("/asset", Reply{200, ownProgram()});
  // Nothing listens at the proxy address, so a direct download would succeed
  // where one through the proxy cannot.
  auto r = ensure("/asset", "127.0.0.1:" + std::to_string(veloway::testing::closedPort()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("download cloudflared helper: ")) << r.error().message();
  EXPECT_EQ(server.hits("/asset"), 0);
}

TEST_F(DownloadTest, NoCacheFolder) {
  auto r = EnsureBinary(Context(), "", "", DownloadOptions{server.url("/asset")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errNoCacheDir));
  EXPECT_EQ(r.error().message(), "cloudflared not found and no cache directory available");
  EXPECT_EQ(server.hits("/asset"), 0);
}

TEST_F(DownloadTest, CacheFolderThatCannotBeMade) {
  writeFile(cache.path() / "file", "");
  auto r = EnsureBinary(Context(), (cache.path() / "file").string(), "", DownloadOptions{server.url("/asset")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("not a directory"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace veloway::quicktunnel
