// A launcher context in a temporary folder, with its own key folder for the stored password and
// scripted standard input.
#pragma once

#include <gtest/gtest.h>

#include "engine/launcher.hpp"
#include "platform/file.hpp"
#include "support/env.hpp"
#include "support/fake_ui.hpp"
#include "support/readers.hpp"
#include "support/temp_dir.hpp"

namespace mk::test {

class LauncherTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", (dir / "config").string()};
  FakeUI fakeUI;

  std::filesystem::path exe() const { return dir / "MorvaneLauncher.exe"; }
  std::filesystem::path configFile() const { return dir / "launcher.json"; }

  std::unique_ptr<Launcher> make(const std::string& url = "", std::string stdinText = "") {
    LauncherOptions o;
    o.url = url;
    o.exePath = exe();
    o.input = std::make_shared<StringReader>(std::move(stdinText));
    auto l = newLauncher(o);
    EXPECT_TRUE(l) << l.error().text();
    if (!l) return nullptr;
    return std::move(*l);
  }

  std::string readText(const std::filesystem::path& p) const {
    auto t = readFile(p);
    return t ? *t : "<missing>";
  }
};

}  // namespace mk::test
