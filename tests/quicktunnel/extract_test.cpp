// Taking cloudflared out of a release archive, and what a damaged or hostile
// archive must never do.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "archive_builder.hpp"
#include "quicktunnel/extract.hpp"
#include "support.hpp"

namespace veloway::quicktunnel {
namespace {

using namespace testsupport;

class ExtractTest : public ::testing::Test {
 protected:
  Status extract(const std::string& bytes, std::size_t cap = kMaxBinaryBytes, const Context& ctx = Context()) {
    std::istringstream in(bytes);
    return detail::extractTGZBinaryCapped(ctx, in, dest.string(), cap);
  }
  // Every file under the scratch folder, as paths relative to it.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root.path())) {
      out.push_back(fs::relative(e.path(), root.path()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  ScratchDir root;
  fs::path dest = root.path() / "out" / "cloudflared.tmp";
  void SetUp() override { fs::create_directories(dest.parent_path()); }
};

TEST_F(ExtractTest, ProgramFoundAtAnyDepthByItsBaseName) {
  const std::string program = "\x7f" "ELF program bytes";
  auto ok = extract(buildArchive({{"README.md", "hello"},
                                  {"pkg/", "", Entry::Dir},
                                  {"pkg/cloudflared-extra", "no"},
                                  {"pkg/bin/cloudflared", program},
                                  {"cloudflared", "a later one is not taken"}}));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(readFile(dest), program);
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(files(), (std::vector<std::string>{"out", "out/cloudflared.tmp"}));
}

TEST_F(ExtractTest, ReplacesWhatIsAlreadyThere) {
  writeFile(dest, std::string(4096, 'x'));
  ASSERT_TRUE(extract(buildArchive({{"cloudflared", "new"}})));
  EXPECT_EQ(readFile(dest), "new");
}

TEST_F(ExtractTest, ArchiveWithoutTheProgram) {
  auto r = extract(buildArchive({{"README.md", "hello"}, {"cloudflared/", "", Entry::Dir}, {"bin/cloudflared.exe", "x"}}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errNotInArchive));
  EXPECT_EQ(r.error().message(), "cloudflared binary not found in archive");
  EXPECT_FALSE(fs::exists(dest));
}

// Names and links of a hostile archive: nothing but the one file at dest is
// ever written, and links are not followed or taken as the program.
TEST_F(ExtractTest, HostileEntriesNeverWriteOutsideTheDestination) {
  const fs::path outside = root.path() / "outside";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    bool found;
  };
  const std::vector<Case> cases = {
      {"absolute path", {{(outside / "cloudflared").string(), "abs"}}, true},
      {"dot-dot path", {{"../../outside/cloudflared", "dots"}}, true},
      {"symlink named cloudflared", {{"cloudflared", outside.string(), Entry::Symlink}}, false},
      {"hard link named cloudflared", {{"victim", "v"}, {"cloudflared", "victim", Entry::Hardlink}}, false},
      {"link then file through it",
       {{"dir", outside.string(), Entry::Symlink}, {"dir/cloudflared", "through link"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dest);
    auto r = extract(buildArchive(c.entries));
    EXPECT_EQ(r.has_value(), c.found);
    EXPECT_FALSE(fs::exists(outside));
    if (c.found) {
      EXPECT_EQ(files(), (std::vector<std::string>{"out", "out/cloudflared.tmp"}));
    } else {
      EXPECT_EQ(files(), (std::vector<std::string>{"out"}));
    }
  }
}

TEST_F(ExtractTest, EntryOverTheCapFailsAndLeavesNothing) {
  // The program itself past the cap.
  auto r = extract(buildArchive({{"cloudflared", std::string(1025, 'p')}}), 1024);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("larger than 1024 bytes"), std::string::npos) << r.error().message();
  EXPECT_FALSE(fs::exists(dest));
  // Exactly the cap is fine.
  EXPECT_TRUE(extract(buildArchive({{"cloudflared", std::string(1024, 'p')}}), 1024));
  fs::remove(dest);
  // Another entry past the cap in front of the program: skipping it would
  // mean decompressing all of it.
  r = extract(buildArchive({{"junk", std::string(4096, 'j')}, {"cloudflared", "p"}}), 1024);
  EXPECT_FALSE(r);
  EXPECT_FALSE(fs::exists(dest));
}

// Many entries each below the cap in front of the program: skipping them
// inflates them all, so what comes before the program is bounded too.
TEST_F(ExtractTest, ManyEntriesBeforeTheProgramAreBounded) {
  std::vector<Entry> entries;
  for (int i = 0; i < 1200; ++i) entries.push_back({"junk" + std::to_string(i), std::string(1024, 'j')});
  entries.push_back({"cloudflared", "p"});
  auto r = extract(buildArchive(entries), 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "more than 1024 bytes in archive before cloudflared");
  EXPECT_FALSE(fs::exists(dest));
  // A few small files in front, as release archives have, are fine.
  EXPECT_TRUE(extract(buildArchive({{"LICENSE", std::string(1000, 'l')}, {"cloudflared", "p"}}), 1024));
}

// The caller's deadline ends the walk through the archive.
TEST_F(ExtractTest, EndsWithTheCallersContext) {
  std::vector<Entry> entries;
  for (int i = 0; i < 50; ++i) entries.push_back({"junk" + std::to_string(i), "j"});
  entries.push_back({"cloudflared", "p"});
  const std::string archive = buildArchive(entries);
  const Context expired = Context().withTimeout(std::chrono::seconds(0));
  const Context cancelled = Context().withCancel();
  cancelled.cancel();
  for (const Context* ctx : {&expired, &cancelled}) {
    auto r = extract(archive, kMaxBinaryBytes, *ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), ctx->err()->message());
    EXPECT_FALSE(fs::exists(dest));
  }
}

// Whatever lies at the destination is replaced, never written through.
TEST_F(ExtractTest, PlantedLinkAtTheDestinationIsNotFollowed) {
  const fs::path outside = root.path() / "victim";
  writeFile(outside, "keep me");
  fs::create_symlink(outside, dest);
  ASSERT_TRUE(extract(buildArchive({{"cloudflared", "new"}})));
  EXPECT_EQ(readFile(outside), "keep me");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest)));
  EXPECT_EQ(readFile(dest), "new");
}

TEST_F(ExtractTest, BrokenInputFailsAndLeavesNothing) {
  // Random bytes do not compress, so a cut in the middle lands in the program.
  std::mt19937 rng(7);
  std::string noise(300000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const std::string good = buildArchive({{"cloudflared", noise}});
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not gzip", "this is plain text, not an archive at all"},
      {"tar without gzip", buildArchive({{"cloudflared", "p"}}, false)},
      {"cut in the header", good.substr(0, 20)},
      {"cut in the program", good.substr(0, good.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = extract(c.bytes);
    EXPECT_FALSE(r);
    EXPECT_FALSE(fs::exists(dest));
  }
}

TEST_F(ExtractTest, PublicEntryPointTakesTheProgram) {
  std::istringstream in(buildArchive({{"x/cloudflared", "prog"}}));
  ASSERT_TRUE(extractTGZBinary(Context(), in, dest.string()));
  EXPECT_EQ(readFile(dest), "prog");
}

}  // namespace
}  // namespace veloway::quicktunnel
