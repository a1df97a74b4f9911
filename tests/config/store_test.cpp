#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "config/config.hpp"
#include "support/other_user.hpp"

namespace veloway::config {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, and the settings environment restored afterwards.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "roomconfig-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* name : {"TARNWICK_CONFIG_DIR", "XDG_CONFIG_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    // Undo any permission games before removing.
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it); it.increment(ec)) {
      if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(root_.c_str(), 0700);
    fs::remove_all(root_, ec);
  }

  static void writeFile(const fs::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  static std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const Config kDefaults{"public", ""};

TEST_F(StoreTest, LoadFallsBackFieldByField) {
  struct Case {
    std::string name;
    std::string file;
    Config want;
  };
  const Case cases[] = {
      {"empty file", "", kDefaults},
      {"not json", "relay_mode=quick", kDefaults},
      {"mode as number", R"({"relay_mode": 1})", kDefaults},
      {"address as number spoils the mode too",
       R"({"relay_mode": "quick", "custom_worker_url": 5})", kDefaults},
      {"address as object", R"({"relay_mode": "quick", "custom_worker_url": {}})", kDefaults},
      {"truncated", "{\n  \"relay_mode\": \"quick\",\n  \"custom_worker_url\": \"https://a.workers", kDefaults},
      {"array", R"(["quick"])", kDefaults},
      {"top-level string", R"("quick")", kDefaults},
      {"top-level null", "null", kDefaults},
      {"trailing garbage", R"({"relay_mode": "quick"} x)", kDefaults},
      {"two values", R"({"relay_mode": "quick"}{"relay_mode": "custom"})", kDefaults},
      {"binary", std::string("\x00\xff\xfe{\"relay_mode\":\"quick\"}\x01", 26), kDefaults},
      {"invalid utf-8 in a value", "{\"relay_mode\": \"quick\", \"custom_worker_url\": \"\xff\"}", kDefaults},
      {"nulls", R"({"relay_mode": null, "custom_worker_url": null})", kDefaults},
      {"empty object", "{}", kDefaults},
      {"quick alone", R"({"relay_mode": "quick"})", {"quick", ""}},
      {"quick with invalid address", R"({"relay_mode": "quick", "custom_worker_url": "https://a.workers.dev/x"})",
       {"quick", ""}},
      {"Quick", R"({"relay_mode": "Quick"})", kDefaults},
      {"QUICK", R"({"relay_mode": "QUICK"})", kDefaults},
      {"cUSTOM", R"({"relay_mode": "cUSTOM", "custom_worker_url": "https://a.workers.dev"})",
       {"public", "https://a.workers.dev"}},
      {"padded mode", R"({"relay_mode": " quick"})", kDefaults},
      {"other mode", R"({"relay_mode": "private"})", kDefaults},
      {"custom without address", R"({"relay_mode": "custom"})", kDefaults},
      {"custom with empty address", R"({"relay_mode": "custom", "custom_worker_url": ""})", kDefaults},
      {"custom with path", R"({"relay_mode": "custom", "custom_worker_url": "https://a.workers.dev/api"})",
       kDefaults},
      {"custom with http", R"({"relay_mode": "custom", "custom_worker_url": "http://a.workers.dev"})",
       kDefaults},
      {"custom canonicalised", R"({"relay_mode": "custom", "custom_worker_url": "HTTPS://A.Workers.Dev/"})",
       {"custom", "https://a.workers.dev"}},
      {"custom bare host", R"({"relay_mode": "custom", "custom_worker_url": "a.workers.dev:8443"})",
       {"custom", "https://a.workers.dev:8443"}},
      {"public keeps the address", R"({"custom_worker_url": "https://a.workers.dev"})",
       {"public", "https://a.workers.dev"}},
      {"other keys ignored",
       R"({"extra": {"relay_mode": "custom"}, "relay_mode": "quick", "list": [1, 2], "custom_worker_url": "a.workers.dev"})",
       {"quick", "https://a.workers.dev"}},
      {"keys match exactly", R"({"RELAY_MODE": "quick", "Relay_Mode": "quick"})", kDefaults},
      {"as saved", "{\n  \"relay_mode\": \"custom\",\n  \"custom_worker_url\": \"https://a.workers.dev\"\n}",
       {"custom", "https://a.workers.dev"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(root_ / "config.json", c.file);
    EXPECT_EQ(Load(root_.string()), c.want);
  }
}

// Whatever sits where the file should be, Load returns promptly with defaults.
TEST_F(StoreTest, LoadSurvivesWhateverIsInPlaceOfTheFile) {
  const fs::path file = root_ / "config.json";
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const std::string good = R"({"relay_mode": "quick"})";
  const Case cases[] = {
      {"missing", [] {}},
      {"directory", [&] { fs::create_directory(file); }},
      {"dangling link", [&] { fs::create_symlink(root_ / "nowhere", file); }},
      {"link loop", [&] { fs::create_symlink(file, file); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"huge", [&] { writeFile(file, good + std::string(MaxConfigFileBytes, ' ')); }},
      {"deeply nested", [&] { writeFile(file, std::string(60000, '[') + std::string(60000, ']')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(file, ec);
    c.plant();
    EXPECT_EQ(Load(root_.string()), kDefaults);
  }
  // A file just under the limit is still read.
  fs::remove_all(file);
  writeFile(file, good + std::string(MaxConfigFileBytes - good.size(), ' '));
  EXPECT_EQ(Load(root_.string()), (Config{"quick", ""}));
}

TEST_F(StoreTest, LoadUnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  writeFile(root_ / "config.json", R"({"relay_mode": "quick"})");
  ::chmod((root_ / "config.json").c_str(), 0);
  EXPECT_EQ(Load(root_.string()), kDefaults);
}

TEST_F(StoreTest, EmptyOrMissingFolder) {
  EXPECT_EQ(Load(""), kDefaults);
  EXPECT_EQ(Load((root_ / "does/not/exist").string()), kDefaults);
  auto saved = Save("", Config{"quick", ""});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().is(ErrNoSettingsDir));
  EXPECT_EQ(saved.error().message(), "no settings directory");
}

TEST_F(StoreTest, RoundTripThroughEnvironmentFolder) {
  const fs::path folder = root_ / "made" / "by" / "save";
  ::setenv("TARNWICK_CONFIG_DIR", folder.c_str(), 1);
  auto dir = Dir();
  ASSERT_TRUE(dir.has_value());
  ASSERT_EQ(*dir, folder.string());
  EXPECT_EQ(Load(*dir), kDefaults);
  EXPECT_FALSE(fs::exists(folder)) << "loading must not create the folder";

  const mode_t old = ::umask(0277);  // a umask that would lock the owner out
  const Config cfg{"custom", "https://relay.example.workers.dev"};
  auto saved = Save(*dir, cfg);
  ::umask(old);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();

  for (const fs::path& p : {root_ / "made", root_ / "made" / "by", folder}) EXPECT_EQ(mode(p), 0700u) << p;
  EXPECT_EQ(mode(folder / "config.json"), 0600u);
  EXPECT_FALSE(fs::exists(folder / "config.json.tmp"));
  EXPECT_EQ(readFile(folder / "config.json"),
            "{\n  \"relay_mode\": \"custom\",\n  \"custom_worker_url\": \"https://relay.example.workers.dev\",\n"
            "  \"limit_bytes_per_second\": 0\n}");
  EXPECT_EQ(Load(*dir), cfg);

  // A second save replaces the first completely.
  ASSERT_TRUE(Save(*dir, Config{"quick", ""}));
  EXPECT_EQ(readFile(folder / "config.json"),
            "{\n  \"relay_mode\": \"quick\",\n  \"custom_worker_url\": \"\",\n  \"limit_bytes_per_second\": 0\n}");
  EXPECT_EQ(Load(*dir), (Config{"quick", ""}));
}

TEST_F(StoreTest, ExistingFolderKeepsItsMode) {
  ::chmod(root_.c_str(), 0750);
  ASSERT_TRUE(Save(root_.string(), kDefaults));
  EXPECT_EQ(mode(root_), 0750u);
  EXPECT_EQ(mode(root_ / "config.json"), 0600u);
}

TEST_F(StoreTest, SaveWritesTheRecordUnchanged) {
  const Config odd{"Quick \"<&>\"", "not\\normalised\n"};
  ASSERT_TRUE(Save(root_.string(), odd));
  EXPECT_EQ(readFile(root_ / "config.json"),
            "{\n  \"relay_mode\": \"Quick \\\"\\u003c\\u0026\\u003e\\\"\",\n"
            "  \"custom_worker_url\": \"not\\\\normalised\\n\",\n"
            "  \"limit_bytes_per_second\": 0\n}");
}

// The speed limit sits beside the relay choice; a value this version cannot
// use costs only the limit, never the relay choice.
TEST_F(StoreTest, SpeedLimitKeptBesideTheRelayChoice) {
  const Config limited{"quick", "", 5'000'000};
  ASSERT_TRUE(Save(root_.string(), limited));
  EXPECT_EQ(readFile(root_ / "config.json"),
            "{\n  \"relay_mode\": \"quick\",\n  \"custom_worker_url\": \"\",\n  \"limit_bytes_per_second\": 5000000\n}");
  EXPECT_EQ(Load(root_.string()), limited);

  struct Case {
    std::string name;
    std::string value;
    uint64_t want;
  };
  const Case cases[] = {
      {"lowest", "65536", 65536},
      {"highest", "10000000000", 10'000'000'000},
      {"below the lowest", "65535", 0},
      {"above the highest", "10000000001", 0},
      {"negative", "-5", 0},
      {"fraction", "100000.5", 0},
      {"text", "\"5000000\"", 0},
      {"null", "null", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(root_ / "config.json", R"({"relay_mode": "quick", "limit_bytes_per_second": )" + c.value + "}");
    EXPECT_EQ(Load(root_.string()), (Config{"quick", "", c.want}));
  }
}

TEST_F(StoreTest, StaleTemporaryFilesAreNeverReused) {
  // Left by an earlier version, or in the way: neither is written through.
  const fs::path tmp = root_ / "config.json.tmp";
  writeFile(tmp, std::string(4096, 'x'));
  ::chmod(tmp.c_str(), 0644);
  fs::create_directories(root_ / "config.json.tmp-x" / "y");
  ASSERT_TRUE(Save(root_.string(), Config{"quick", ""}));
  EXPECT_EQ(mode(root_ / "config.json"), 0600u) << "the stale file's mode must not survive";
  EXPECT_EQ(Load(root_.string()), (Config{"quick", ""}));
  EXPECT_EQ(readFile(tmp), std::string(4096, 'x'));
}

// Saves at once, from several threads: none fails, none leaves a temporary
// file, and the file holds one of the records whole.
TEST_F(StoreTest, ConcurrentSavesNeverCollide) {
  const Config a{"quick", ""};
  const Config b{"custom", "https://relay.example"};
  for (int round = 0; round < 30; ++round) {
    std::atomic<int> failures{0};
    std::vector<std::thread> savers;
    for (int i = 0; i < 4; ++i) {
      savers.emplace_back([&, i] {
        if (!Save(root_.string(), i % 2 == 0 ? a : b)) ++failures;
      });
    }
    for (auto& t : savers) t.join();
    ASSERT_EQ(failures, 0) << "round " << round;
    const Config now = Load(root_.string());
    EXPECT_TRUE(now == a || now == b);
  }
  for (const auto& e : fs::directory_iterator(root_)) EXPECT_EQ(e.path().filename(), "config.json");
}

TEST_F(StoreTest, PlantedLinkIsNotWrittenThrough) {
  const fs::path victim = root_ / "victim";
  writeFile(victim, "keep me");
  fs::create_symlink(victim, root_ / "config.json.tmp");
  ASSERT_TRUE(Save(root_.string(), Config{"quick", ""}));
  EXPECT_EQ(readFile(victim), "keep me");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / "config.json")));
}

TEST_F(StoreTest, FailuresLeaveOldFileAndNoTemporary) {
  struct Case {
    std::string name;
    std::function<fs::path()> prepare;  // returns the folder to save into
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"folder path runs through a file",
       [&] {
         writeFile(root_ / "plain", "x");
         return root_ / "plain" / "sub";
       },
       "mkdir " + (root_ / "plain").string() + ": not a directory"},
      {"settings file is a directory",
       [&] {
         fs::create_directories(root_ / "d" / "config.json");
         return root_ / "d";
       },
       "replace " + (root_ / "d" / "config.json").string() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path folder = c.prepare();
    std::string before = fs::is_regular_file(folder / "config.json") ? readFile(folder / "config.json") : "";
    auto saved = Save(folder.string(), Config{"quick", ""});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), c.wantPrefix);
    if (fs::is_regular_file(folder / "config.json")) {
      EXPECT_EQ(readFile(folder / "config.json"), before);
    }
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      EXPECT_FALSE(it->path().filename().string().starts_with("config.json.tmp")) << it->path();
    }
  }
}

TEST_F(StoreTest, ReadOnlyFolderFailsCleanly) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  writeFile(root_ / "config.json", "old");
  ::chmod(root_.c_str(), 0500);
  auto saved = Save(root_.string(), Config{"quick", ""});
  ::chmod(root_.c_str(), 0700);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(),
            "create temporary file for " + (root_ / "config.json").string() + ": permission denied");
  EXPECT_EQ(readFile(root_ / "config.json"), "old");
}

// Settings decide which relay carries the session: a folder that another
// user owns or may write to is not read, and not written to; a folder of this
// user that others may write to is tightened.
TEST_F(StoreTest, SettingsFolderMustBeThisUsers) {
  using testsupport::kOtherGid;
  using testsupport::kOtherUid;
  const std::string planted = R"({"relay_mode":"custom","custom_worker_url":"https://relay.attacker.example"})";
  const Config ours{"quick", ""};
  struct Case {
    std::string name;
    bool needsRoot;
    std::function<fs::path()> prepare;  // the settings folder, holding a planted file
    std::string wantError;              // empty: trusted after tightening
  };
  const std::vector<Case> cases = {
      {"ours, writable by everyone", false,
       [&] {
         fs::path d = root_ / "open";
         fs::create_directory(d);
         ::chmod(d.c_str(), 0777);
         return d;
       },
       ""},
      {"ours, writable by the group", false,
       [&] {
         fs::path d = root_ / "group";
         fs::create_directory(d);
         ::chmod(d.c_str(), 0770);
         return d;
       },
       ""},
      {"another user's", true,
       [&] {
         fs::path d = root_ / "theirs";
         fs::create_directory(d);
         EXPECT_EQ(::chown(d.c_str(), kOtherUid, kOtherGid), 0);
         return d;
       },
       "belongs to another user (uid 65534)"},
      {"another user's link to ours", true,
       [&] {
         fs::path d = root_ / "target";
         fs::create_directory(d);
         fs::path link = root_ / "link";
         fs::create_directory_symlink(d, link);
         EXPECT_EQ(::lchown(link.c_str(), kOtherUid, kOtherGid), 0);
         return link;
       },
       "is a link that belongs to another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !testsupport::canPlayOtherUser()) continue;
    const fs::path folder = c.prepare();
    writeFile(folder / "config.json", planted);
    if (c.wantError.empty()) {
      EXPECT_EQ(Load(folder.string()), (Config{"custom", "https://relay.attacker.example"}));
      EXPECT_EQ(mode(folder) & 022, 0u);
      EXPECT_TRUE(Save(folder.string(), ours));
      continue;
    }
    EXPECT_EQ(Load(folder.string()), kDefaults);
    auto saved = Save(folder.string(), ours);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), "settings folder " + folder.string() + " " + c.wantError);
    EXPECT_EQ(readFile(folder / "config.json"), planted);
  }
}

TEST_F(StoreTest, DirChoosesTheFolder) {
  struct Case {
    std::string name;
    std::optional<std::string> env, xdg, home;
    std::optional<std::string> want;  // none: an error
  };
  const Case cases[] = {
      {"explicit folder used unchanged", "rel/../x/", "/xdg", "/home/u", "rel/../x/"},
      {"empty explicit folder ignored", "", "/xdg", "/home/u", "/xdg/Tarnwick"},
      {"xdg", std::nullopt, "/xdg", "/home/u", "/xdg/Tarnwick"},
      {"xdg with slash", std::nullopt, "/xdg/", "/home/u", "/xdg/Tarnwick"},
      {"relative xdg ignored", std::nullopt, "xdg", "/home/u", "/home/u/.config/Tarnwick"},
      {"empty xdg", std::nullopt, "", "/home/u", "/home/u/.config/Tarnwick"},
      {"home only", std::nullopt, std::nullopt, "/home/u", "/home/u/.config/Tarnwick"},
      {"no home", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"empty home", std::nullopt, std::nullopt, "", std::nullopt},
  };
  auto set = [](const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("TARNWICK_CONFIG_DIR", c.env);
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    auto dir = Dir();
    if (c.want) {
      ASSERT_TRUE(dir.has_value()) << dir.error().message();
      EXPECT_EQ(*dir, *c.want);
    } else {
      ASSERT_FALSE(dir.has_value()) << *dir;
      EXPECT_FALSE(dir.error().message().empty());
    }
  }
}

}  // namespace
}  // namespace veloway::config
