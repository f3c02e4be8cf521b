#include "engine/launcher.hpp"

#include <gtest/gtest.h>

#include "engine/settings.hpp"
#include "engine/launcher_fixture.hpp"
#include "engine/file_states.hpp"
#include "platform/protect.hpp"

namespace mk {
namespace {

using test::LauncherTest;

TEST_F(LauncherTest, DefaultsWithNothingOnDisk) {
  auto l = make();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->base, dir.path());
  EXPECT_EQ(l->game, dir / "Game");
  EXPECT_EQ(l->settings.snapshot().url, "https://" MK_DEFAULT_HOST "/download/game");
  EXPECT_TRUE(l->settings.snapshot().activePassword.empty());
  EXPECT_TRUE(l->files.empty());
  EXPECT_EQ(l->installed(), nullptr);
  // Nothing is written until there is something to keep.
  EXPECT_FALSE(std::filesystem::exists(configFile()));
}

TEST_F(LauncherTest, UrlFromFlagLosesTrailingSlashesAndIsSaved) {
  ASSERT_FALSE(writeFile(configFile(), R"({"url":"http://from-file/x"})"));
  auto l = make("http://mirror.example/dl///");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->settings.snapshot().url, "http://mirror.example/dl");
  ASSERT_FALSE(l->settings.save());
  EXPECT_EQ(readText(configFile()), "{\n  \"url\": \"http://mirror.example/dl\"\n}");
}

// A password written into the URL is taken as the password and never kept in the clear.
TEST_F(LauncherTest, PasswordInTheUrlIsTakenAndStoredProtected) {
  struct Case {
    std::string given;     // -url
    std::string stored;    // launcher.json before, empty for none
    std::string url;       // in effect afterwards
    std::string password;  // in effect afterwards
  } cases[] = {
      {"https://tester:pa%3Ass%40word@downloads.example/dl/", "", "https://downloads.example/dl",
       "pa:ss@word"},
      // Each password holds a character outside base64, so the protected form cannot hold it
      // by chance.
      {"http://tester:pw!@127.0.0.1:8080", "", "http://127.0.0.1:8080", "pw!"},
      {"https://tester@downloads.example/dl", "", "https://downloads.example/dl", ""},
      {"", R"({"url":"https://tester:old!@downloads.example/dl"})", "https://downloads.example/dl",
       "old!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given + c.stored);
    (void)removeFile(configFile());
    if (!c.stored.empty()) {
      ASSERT_FALSE(writeFile(configFile(), c.stored));
    }
    auto l = make(c.given);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->settings.url(), c.url);
    EXPECT_EQ(l->settings.activePassword(), c.password);
    // Saved at once: the URL without its password, the password only in protected form.
    std::string file = readText(configFile());
    Config saved = decodeConfig(file);
    EXPECT_EQ(saved.url, c.url);
    EXPECT_EQ(file.find("tester"), std::string::npos) << file;
    if (c.password.empty()) {
      EXPECT_TRUE(saved.protectedPassword.empty());
    } else {
      EXPECT_EQ(file.find(c.password), std::string::npos) << file;
      auto plain = unprotect(saved.protectedPassword);
      ASSERT_TRUE(plain);
      EXPECT_EQ(*plain, c.password);
    }
  }
}

TEST_F(LauncherTest, ReadsLauncherJson) {
  auto sealed = protect("from-protected");
  ASSERT_TRUE(sealed) << sealed.error().text();
  struct Case {
    std::string name, file;
    std::string url, password;
    bool keepOpen, autoPlay;
    bool rewritten;  // saved at once, without the plain form
  } cases[] = {
      {"legacy password", R"({"url":"http://a/","password":"plain1","keep_open":true})", "http://a",
       "plain1", true, false, true},
      {"protected wins", R"({"password":"plain1","password_protected":")" + *sealed + R"("})",
       std::string(kDefaultURL), "from-protected", false, false, true},
      {"foreign protected dropped", R"({"password_protected":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})",
       std::string(kDefaultURL), "", false, false, false},
      {"not JSON", R"({"url":"http://a",)", std::string(kDefaultURL), "", false, false, false},
      {"not an object", R"(["http://a"])", std::string(kDefaultURL), "", false, false, false},
      {"wrong types skipped", R"({"url":5,"keep_open":"yes","auto_play":true,"password":false})",
       std::string(kDefaultURL), "", false, true, false},
      {"keys in another case", R"({"URL":"http://b","Auto_Play":true,"url ":"x"})", "http://b", "",
       false, true, false},
      {"exact key preferred", R"({"url":"http://exact","URL":"http://folded"})", "http://exact", "",
       false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(writeFile(configFile(), c.file));
    auto l = make();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->settings.snapshot().url, c.url);
    EXPECT_EQ(l->settings.snapshot().activePassword, c.password);
    EXPECT_EQ(l->settings.snapshot().keepOpen, c.keepOpen);
    EXPECT_EQ(l->settings.snapshot().autoPlay, c.autoPlay);
    std::string now = readText(configFile());
    if (!c.rewritten) {
      EXPECT_EQ(now, c.file);
      continue;
    }
    EXPECT_EQ(now.find("\"password\""), std::string::npos) << now;
    Config saved = decodeConfig(now);
    auto back = unprotect(saved.protectedPassword);
    ASSERT_TRUE(back) << now;
    EXPECT_EQ(*back, c.password);
  }
}

TEST_F(LauncherTest, SaveWritesOnlyWhatIsSet) {
  auto l = make("http://h/a<b>&c");
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->settings.change([](Config& c) {
    c.keepOpen = false;
    c.autoPlay = false;
  }));
  EXPECT_EQ(readText(configFile()), "{\n  \"url\": \"http://h/a\\u003cb\\u003e\\u0026c\"\n}");

  EXPECT_FALSE(l->settings.change([](Config& c) {
    c.keepOpen = true;
    c.autoPlay = true;
    c.activePassword = "pw";
  }));
  std::string text = readText(configFile());
  Config saved = decodeConfig(text);
  EXPECT_EQ(text,
            "{\n  \"url\": \"http://h/a\\u003cb\\u003e\\u0026c\",\n  \"password_protected\": \"" +
                saved.protectedPassword + "\",\n  \"keep_open\": true,\n  \"auto_play\": true\n}");
  EXPECT_EQ(*unprotect(saved.protectedPassword), "pw");

  // An empty password in effect removes the stored one.
  EXPECT_FALSE(l->settings.change([](Config& c) { c.activePassword.clear(); }));
  EXPECT_EQ(readText(configFile()).find("password"), std::string::npos);
}

TEST_F(LauncherTest, RemovesTheReplacedExecutable) {
  std::filesystem::path old = exe();
  old += ".old";
  ASSERT_FALSE(writeFile(old, "previous launcher"));
  ASSERT_TRUE(make());
  EXPECT_FALSE(std::filesystem::exists(old));
}

TEST_F(LauncherTest, StateFileFormatAndRoundTrip) {
  auto l = make();
  ASSERT_TRUE(l);
  ASSERT_FALSE(makeDirs(l->game));
  std::string d1(64, 'a'), d2(64, 'b'), d3(64, 'c');
  l->files.set("b/\xc3\xa9.pak", {3, 30, d3});
  l->files.set("a.exe", {1, 1700000000123456789, d1});
  l->files.set("B.txt", {2, -5, d2});
  ASSERT_FALSE(l->files.save());
  EXPECT_EQ(readText(l->game / ".launcher-state.json"),
            R"({"B.txt":{"size":2,"mtime":-5,"sha256":")" + d2 +
                R"("},"a.exe":{"size":1,"mtime":1700000000123456789,"sha256":")" + d1 +
                "\"},\"b/\xc3\xa9.pak\":{\"size\":3,\"mtime\":30,\"sha256\":\"" + d3 + "\"}}");
  EXPECT_FALSE(std::filesystem::exists(l->game / ".launcher-state.json.tmp"));

  auto again = make();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->files.entries(), l->files.entries());
}

TEST_F(LauncherTest, DamagedStateStartsEmpty) {
  ASSERT_FALSE(makeDirs(dir / "Game"));
  for (std::string bad : {R"({"a":{"size":"1"}})", R"({"a":[]})", "{", R"({"a":{"size":1.5}})"}) {
    ASSERT_FALSE(writeFile(dir / "Game" / ".launcher-state.json", bad));
    auto l = make();
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->files.empty()) << bad;
  }
}

TEST_F(LauncherTest, SaveStateWithoutGameFolderFailsAndCreatesNothing) {
  auto l = make();
  ASSERT_TRUE(l);
  l->files.set("a", {1, 1, std::string(64, 'a')});
  EXPECT_TRUE(l->files.save());
  EXPECT_FALSE(std::filesystem::exists(l->game));
}

TEST_F(LauncherTest, InstalledNeedsAValidManifestAndTheGame) {
  const std::string manifest =
      R"({"version":"1.0","exe":"bin/game.exe","files":[{"path":"bin/game.exe","size":1,"sha256":")" +
      std::string(64, 'a') + R"("}]})";
  auto l = make();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->installed(), nullptr);

  ASSERT_FALSE(writeFile(dir / ".installed.json", R"({"version":"1.0","exe":"../x.exe"})"));
  EXPECT_EQ(l->installed(), nullptr) << "an unsafe manifest counts as none";

  ASSERT_FALSE(writeFile(dir / ".installed.json", manifest));
  EXPECT_EQ(l->installed(), nullptr) << "the game executable is missing";

  ASSERT_FALSE(makeDirs(dir / "Game" / "bin"));
  ASSERT_FALSE(writeFile(dir / "Game" / "bin" / "game.exe", "x"));
  auto m = l->installed();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->version, "1.0");
  EXPECT_EQ(m->exe, "bin/game.exe");
}

}  // namespace
}  // namespace mk
