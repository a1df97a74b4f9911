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
#include "support/other_user.hpp"

namespace veloway::quicktunnel {
namespace {

using namespace testsupport;
using veloway::testing::FakeHttpServer;
using veloway::testing::Reply;

// Gives each test an empty cache folder and its own server.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An installed copy would be returned without any download, and the request counts below would
    // then be wrong. Skipping in SetUp also keeps the test body from running.
    if (!locateExisting("").empty()) GTEST_SKIP() << "a cloudflared is installed on this machine";
    veloway::testing::clearProxyEnvironment();
  }
  // Repeated calls in one test share the same cache folder, so a copy stored by one call is found
  // by the next.
  Result<std::string> ensure(const std::string& path, const std::string& proxy = "") {
    return EnsureBinary(Context().withTimeout(std::chrono::seconds(20)), cache.str(), proxy,
                        DownloadOptions{server.url(path)});
  }
  // A small executable of this machine.
  static std::string ownProgram() {
    // The download is accepted only if it is a program for this machine, so a real one from the
    // system serves as the asset. It is read once and kept for later calls.
    static const std::string program = readFile("/bin/true").value_or("");
    return program;
  }
  fs::path dest() const { return cache.path() / "bin" / "cloudflared"; }
  // The download is written here first; both success and failure must leave this name unused.
  fs::path tmp() const { return cache.path() / "bin" / "cloudflared.tmp"; }

  ScratchDir cache;
  FakeHttpServer server;
};

// The exact asset name is checked on two architectures; on others just the start of the URL is.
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
  // The mask drops the file type and special bits, leaving the nine plain permission bits and the
  // set-id and sticky bits to compare. The program may be run by everyone, but its folder is open
  // to the owner alone.
  EXPECT_EQ(fs::status(dest()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(dest().parent_path()).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_FALSE(fs::exists(tmp()));

  // From now on the cached copy is found and nothing is downloaded.
  ASSERT_TRUE(ensure("/asset"));
  // Two calls, one request: the second call was served from the cache.
  EXPECT_EQ(server.hits("/asset"), 1);
}

// A run that was interrupted may have left a partial file under the temporary name. It must
// neither block the next download nor end up as part of the result.
TEST_F(DownloadTest, LeftoverTemporaryFileIsReplaced) {
  fs::create_directories(tmp().parent_path());
  writeFile(tmp(), "half of an earlier download");
  server.route("/asset", Reply{200, ownProgram()});
  ASSERT_TRUE(ensure("/asset"));
  EXPECT_FALSE(fs::exists(tmp()));
  EXPECT_EQ(readFile(dest()), ownProgram());
}

TEST_F(DownloadTest, FailedDownloadsLeaveNothingBehind) {
  // A copy of a valid program with just its machine field changed, so the rejection must come from
  // that field and not from a damaged header.
  std::string otherMachine = ownProgram();
  otherMachine[18] = 0x28;  // e_machine: EM_ARM
  otherMachine[19] = 0;
  struct Case {
    const char* what;
    Reply reply;
    std::string message;  // the whole message, or its start when it ends in ": "
  };
  // Raw replies write their body as the whole response, so the status given beside them is not
  // sent. The row "cut short" promises 100000 bytes and sends four. Its literal is split after
  // \x7f because the E that follows is a hex digit and would be read as part of the escape.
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
  // The redirect target holds a program that would be accepted, so the row fails for the redirect
  // and not for what lies behind it.
  server.route("/asset-plain", Reply{200, ownProgram()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the previous row's reply under the same path. The rows also share the cache folder,
    // which works because each must leave no program there; a leftover would be found by the next
    // call and make it succeed.
    server.route("/asset", c.reply);
    auto r = ensure("/asset");
    ASSERT_FALSE(r);
    // Where the end of the message depends on the network error, only the start is compared.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_FALSE(fs::exists(tmp()));
    EXPECT_FALSE(fs::exists(dest()));
  }
  // The redirect was refused before a request was sent to its target.
  EXPECT_EQ(server.hits("/asset-plain"), 0);
}

TEST_F(DownloadTest, OnlyHttpsOrLoopbackAddresses) {
  // The ftp address is on loopback and refused all the same: being local excuses plain http, not
  // other schemes. The file URL names a real program, so it too is refused for its scheme.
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
  // The failed proxy did not lead to a second attempt without it.
  EXPECT_EQ(server.hits("/asset"), 0);
}

// An empty string means there is no cache folder. The call must end before any request, as there
// would be nowhere to store the file.
TEST_F(DownloadTest, NoCacheFolder) {
  auto r = EnsureBinary(Context(), "", "", DownloadOptions{server.url("/asset")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errNoCacheDir));
  EXPECT_EQ(r.error().message(), "cloudflared not found and no cache directory available");
  EXPECT_EQ(server.hits("/asset"), 0);
}

// A cloudflared that someone else could have put in place, or could replace,
// is never handed out to be run as this user; a folder of this user that
// others may write to is tightened instead.
TEST_F(DownloadTest, ProgramsOthersControlAreRefused) {
  using veloway::testsupport::canPlayOtherUser;
  using veloway::testsupport::kOtherGid;
  using veloway::testsupport::kOtherUid;
  // A valid asset is on offer throughout, so a refused program could be replaced by downloading
  // one. The count at the end shows that this does not happen: the refusal is the final result.
  server.route("/asset", Reply{200, ownProgram()});
  const auto program = [](const fs::path& p) { veloway::testsupport::writeExecutable(p, "#!/bin/sh\n"); };
  // Changes the owner without following links. This needs root, hence the needsRoot flag on the
  // rows that use it.
  const auto theirs = [](const fs::path& p) { EXPECT_EQ(::lchown(p.c_str(), kOtherUid, kOtherGid), 0) << p; };
  const auto open = [](const fs::path& p) { fs::permissions(p, fs::perms::all); };
  struct Case {
    const char* name;
    // Such rows are passed over when the test cannot act as another user, and the remaining ones
    // still run.
    bool needsRoot;
    // Prepares the cache folder `c` (and the PATH folder "c/../open").
    std::function<void(const fs::path& c)> prepare;
    // Read only for rows that succeed, where it gives the path that must be returned.
    const char* program;  // where the program is, under c
    std::string wantError;  // empty: handed out; "{}" stands for the folder above c
  };
  // The rows separate two situations. A cache folder of our own that is too open is repaired and
  // its program used. A program file open to others, a PATH folder open to others, or a cache
  // folder owned by someone else is refused, because its content may already have been changed. In
  // the last row there is no program yet, so the message lacks "refusing to run cloudflared" and
  // names the folder alone.
  const std::vector<Case> cases = {
      {"our cache folder, open to everyone", false,
       [&](const fs::path& c) {
         program(c / "bin/cloudflared");
         open(c);
         open(c / "bin");
       },
       "bin/cloudflared", ""},
      {"program others may write to", false,
       [&](const fs::path& c) {
         program(c / "bin/cloudflared");
         open(c / "bin/cloudflared");
       },
       "bin/cloudflared", "refusing to run cloudflared: program {}/cache/bin/cloudflared is writable by other users"},
      {"on PATH in a folder others may write to", false,
       [&](const fs::path& c) {
         program(c / "../open/cloudflared");
         open(c / "../open");
       },
       "../open/cloudflared", "refusing to run cloudflared: program folder {}/open is writable by other users"},
      {"another user's cache folder", true,
       [&](const fs::path& c) {
         program(c / "bin/cloudflared");
         open(c);
         theirs(c);
       },
       "bin/cloudflared", "refusing to run cloudflared: cache folder {}/cache belongs to another user (uid 65534)"},
      {"another user's bin in our open cache folder", true,
       [&](const fs::path& c) {
         program(c / "bin/cloudflared");
         open(c);
         open(c / "bin");
         theirs(c / "bin");
         theirs(c / "bin/cloudflared");
       },
       "bin/cloudflared", "refusing to run cloudflared: cache folder {}/cache/bin belongs to another user (uid 65534)"},
      {"another user's empty cache folder", true,
       [&](const fs::path& c) {
         open(c);
         theirs(c);
       },
       "bin/cloudflared", "cache folder {}/cache belongs to another user (uid 65534)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !canPlayOtherUser()) continue;
    // Each row that runs gets its own numbered folder, so permissions and owners changed by one
    // cannot affect the next.
    const fs::path base = cache.path() / std::to_string(n++);
    const fs::path cacheDir = base / "cache";
    fs::create_directories(cacheDir / "bin");
    fs::create_directories(base / "open");
    // The row's name decides this: one with "empty" in it starts without a bin folder. Renaming a
    // row can therefore change what it tests.
    if (std::string(c.name).find("empty") != std::string::npos) fs::remove(cacheDir / "bin");
    // Runs after the folders exist, since it changes their permissions and owners.
    c.prepare(cacheDir);
    // The open folder comes first, ahead of the system folders, so the row that puts a program
    // there has it found through PATH.
    EnvOverride path("PATH", (base / "open").string() + ":/usr/bin:/bin");
    auto r = EnsureBinary(Context().withTimeout(std::chrono::seconds(20)), cacheDir.string(), "",
                          DownloadOptions{server.url("/asset")});
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // Normalizing removes "bin/.." style detours from the expected path before it is compared.
      EXPECT_EQ(*r, (cacheDir / c.program).lexically_normal().string());
      // Both levels were set to 0777 by the row; the write bits for group and others must be gone
      // now.
      for (const auto& d : {cacheDir, cacheDir / "bin"}) {
        EXPECT_EQ(fs::status(d).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
      }
      continue;
    }
    ASSERT_FALSE(r) << *r;
    std::string want = c.wantError;
    // Each refused row holds one "{}". With a base of /tmp/x/1, "{}/open" becomes "/tmp/x/1/open".
    // A new row without the marker would make replace throw, because find would return npos.
    want.replace(want.find("{}"), 2, base.string());
    EXPECT_EQ(r.error().message(), want);
  }
  EXPECT_EQ(server.hits("/asset"), 0);
}

// The cache path names a regular file, so no bin folder can be made under it. The error must give
// that cause instead of reporting a failed download.
TEST_F(DownloadTest, CacheFolderThatCannotBeMade) {
  writeFile(cache.path() / "file", "");
  auto r = EnsureBinary(Context(), (cache.path() / "file").string(), "", DownloadOptions{server.url("/asset")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("not a directory"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace veloway::quicktunnel
