// The built-in runtime search and the runtime's own entry, under Wine with the stand-in runtime
// DLL built beside this binary (tests/webview2_standin). Registrations go under scratch keys, so
// a real runtime's registration is never touched where these tests run on Windows.
#include "window/webview2_runtime_win32.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "platform/win32_error.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "window/shell_win32.hpp"

namespace mk {
namespace {

namespace fs = std::filesystem;
namespace wv = webview2;

constexpr char kRecent[] = "standin_webview.dll";      // product version 120.0.2210.91
constexpr char kTooOld[] = "standin_webview_old.dll";  // product version 85.0.564.40

// Resolved next to the running test binary, so no install is needed.
fs::path standIn(const char* name) { return executablePath()->parent_path() / name; }

// Registrations under a scratch key of the two hives, removed afterwards.
class ScratchRegistry {
 public:
  ScratchRegistry() {
    static int counter = 0;
    // The process id plus a per-process counter gives each instance its own key, e.g. "1234-0"
    // then "1234-1". Parallel test processes and successive cases therefore never share
    // registrations.
    base_ = L"Software\\MorvaneKelbrinTests\\" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(counter++);
    // An empty browserFolder means no override, so the search reads only the registry.
    search_.browserFolder.clear();
    // Points the search at the scratch key instead of the runtime's usual one.
    search_.clientStateKey = base_ + L"\\ClientState";
  }
  // Cleans both views of the machine hive and the user hive, so registrations written to any of
  // them by a test are removed.
  ~ScratchRegistry() {
    struct View {
      HKEY root;
      REGSAM flag;
    } views[] = {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY},
                 {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
                 {HKEY_CURRENT_USER, 0}};
    for (const View& v : views) {
      HKEY tests = nullptr;
      if (RegOpenKeyExW(v.root, L"Software\\MorvaneKelbrinTests", 0, KEY_ALL_ACCESS | v.flag,
                        &tests) == ERROR_SUCCESS) {
        // Deletes only this instance's last key part, e.g. "1234-0", leaving other instances'
        // keys.
        RegDeleteTreeW(tests, base_.substr(base_.rfind(L'\\') + 1).c_str());
        RegCloseKey(tests);
      }
    }
  }
  ScratchRegistry(const ScratchRegistry&) = delete;
  ScratchRegistry& operator=(const ScratchRegistry&) = delete;

  // Registers folder for the channel in the hive, as the runtime's updater does.
  bool add(HKEY root, int channel, const std::wstring& folder) {
    std::wstring key = search_.clientStateKey + L"\\" + wv::kChannels[channel].guid;
    HKEY opened = nullptr;
    // Machine registrations go to the 32-bit view, the one the search reads, as
    // MachineRegistrationIsReadFromThe32BitView shows.
    if (RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr,
                        &opened, nullptr) != ERROR_SUCCESS) {
      return false;
    }
    // The byte count includes the terminator: a 10-character folder takes 22 bytes.
    LSTATUS status = RegSetValueExW(opened, L"EBWebView", 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(folder.c_str()),
                                    static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(opened);
    return status == ERROR_SUCCESS;
  }

  // Returned by reference so a test can set canaryFirst or browserFolder before searching.
  wv::RuntimeSearch& search() { return search_; }

 private:
  std::wstring base_;
  wv::RuntimeSearch search_;
};

// A runtime version folder holding a copy of a stand-in, or nothing.
fs::path runtimeFolder(const fs::path& root, const std::string& name, const char* dll) {
  // The folder's name is what the search reads as the version. The DLL goes under EBWebView\x64;
  // passing null leaves a folder the search must skip.
  fs::path folder = root / name;
  fs::create_directories(folder / "EBWebView" / "x64");
  if (dll != nullptr) {
    fs::copy_file(standIn(dll), folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
  }
  return folder;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WebViewRuntime, VersionsParseOnlyAsFourNumbers) {
  EXPECT_EQ(wv::parseVersion(L"120.0.2210.91"), (wv::Version{120, 0, 2210, 91}));
  EXPECT_EQ(wv::parseVersion(L"86.0.616.0"), (wv::Version{86, 0, 616, 0}));
  for (const wchar_t* bad : {L"", L"120", L"120.0.2210", L"120.0.2210.91.1", L"120.0..91",
                             L"120.0.2210.9a", L"Application", L" 120.0.2210.91"}) {
    // Each bad text breaks one rule: too few or too many parts, an empty part, a non-digit, or a
    // leading space.
    EXPECT_FALSE(wv::parseVersion(bad)) << narrow(bad);
  }
}

TEST(WebViewRuntime, RegistrationsAreSearchedAsThePublishedLoaderDoes) {
  enum Hive { Machine, User };
  struct Registration {
    Hive hive;
    int channel;  // index into kChannels
    const char* folder;
    const char* dll;  // stand-in copied into it; null: none
  };
  struct Case {
    const char* name;
    std::vector<Registration> registrations;
    bool canaryFirst;
    // Non-stable channels add their name after the version, as in "121.0.2277.4 beta".
    const char* expected;  // version text; null: no runtime
    Hive from;
  } cases[] = {
      {"per machine", {{Machine, 0, "120.0.2210.91", kRecent}}, false, "120.0.2210.91", Machine},
      {"per user", {{User, 0, "119.0.2151.58", kRecent}}, false, "119.0.2151.58", User},
      {"machine before user",
       {{Machine, 0, "118.0.2088.46", kRecent}, {User, 0, "120.0.2210.91", kRecent}},
       false,
       "118.0.2088.46",
       Machine},
      {"older than the minimum is passed over",
       {{Machine, 0, "86.0.615.99", kRecent}, {User, 0, "86.0.616.0", kRecent}},
       false,
       "86.0.616.0",
       User},
      {"a folder without the DLL is passed over",
       {{Machine, 0, "120.0.2210.91", nullptr}, {User, 0, "119.0.2151.58", kRecent}},
       false,
       "119.0.2151.58",
       User},
      {"a folder not named by a version",
       {{Machine, 0, "Application", kRecent}},
       false,
       nullptr,
       Machine},
      {"a preview channel", {{User, 1, "121.0.2277.4", kRecent}}, false, "121.0.2277.4 beta", User},
      {"stable first",
       {{Machine, 3, "122.0.2300.0", kRecent}, {User, 0, "120.0.2210.91", kRecent}},
       false,
       "120.0.2210.91",
       User},
      {"canary first when preferred",
       {{Machine, 3, "122.0.2300.0", kRecent}, {User, 0, "120.0.2210.91", kRecent}},
       true,
       "122.0.2300.0 canary",
       Machine},
      {"nothing registered", {}, false, nullptr, Machine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ScratchRegistry registry;
    fs::path expectedDll;
    for (const Registration& r : c.registrations) {
      fs::path folder =
          runtimeFolder(dir / (r.hive == Machine ? "machine" : "user"), r.folder, r.dll);
      ASSERT_TRUE(registry.add(r.hive == Machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                               r.channel, folder.wstring()));
      // The expected DLL is the registration in the expected hive whose folder begins the expected
      // text, e.g. "121.0.2277.4" for "121.0.2277.4 beta".
      if (c.expected != nullptr && r.hive == c.from &&
          std::string(c.expected).starts_with(r.folder)) {
        expectedDll = folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
      }
    }
    registry.search().canaryFirst = c.canaryFirst;
    auto found = wv::findRuntime(registry.search());
    if (c.expected == nullptr) {
      ASSERT_FALSE(found);
      // With nothing usable, the error names the minimum version.
      EXPECT_EQ(found.error().text(),
                "no WebView2 runtime of version 86.0.616.0 or later is installed");
      continue;
    }
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->versionText(), c.expected);
    EXPECT_EQ(found->dll, expectedDll);
    EXPECT_EQ(found->kind, wv::RuntimeKind::Installed);
  }
}

TEST(WebViewRuntime, MachineRegistrationIsReadFromThe32BitView) {
  test::TempDir dir;
  ScratchRegistry registry;
  fs::path folder = runtimeFolder(dir.path(), "120.0.2210.91", kRecent);
  // Written to the 64-bit view only: the loader does not look there.
  std::wstring key = registry.search().clientStateKey + L"\\" + wv::kChannels[0].guid;
  HKEY opened = nullptr;
  // Written directly with the 64-bit flag, bypassing add.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &opened, nullptr),
            ERROR_SUCCESS);
  std::wstring value = folder.wstring();
  RegSetValueExW(opened, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(opened);
  EXPECT_FALSE(wv::findRuntime(registry.search()));
  // Removed so that only the 32-bit registration below can be found.
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), KEY_WOW64_64KEY, 0);

  // A trailing backslash on the folder still leaves its name readable as the version.
  ASSERT_TRUE(registry.add(HKEY_LOCAL_MACHINE, 0, folder.wstring() + L"\\"));
  auto found = wv::findRuntime(registry.search());
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->versionText(), "120.0.2210.91");
}

TEST(WebViewRuntime, AnOverrideFolderIsTheOnlyPlaceLookedAt) {
  struct Case {
    const char* name;
    const char* dll;
    const char* error;  // null: found
  } cases[] = {
      {"a recent runtime", kRecent, nullptr},
      {"a runtime older than the minimum", kTooOld,
       "is version 85.0.564.40, older than 86.0.616.0"},
      {"no runtime DLL", nullptr, "has no runtime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ScratchRegistry registry;
    // A usable registration, which the override hides.
    ASSERT_TRUE(registry.add(HKEY_LOCAL_MACHINE, 0,
                             runtimeFolder(dir / "installed", "119.0.2151.58", kRecent).wstring()));
    // This folder's name is not a version. For an override, the version comes from the DLL itself,
    // so the recent DLL's version is found, not the registration's 119.
    fs::path fixed = runtimeFolder(dir.path(), "Microsoft.WebView2.FixedVersionRuntime", c.dll);
    // Setting browserFolder makes findRuntime look only there, ignoring the usable registration
    // above.
    registry.search().browserFolder = fixed.wstring();
    auto found = wv::findRuntime(registry.search());
    if (c.error != nullptr) {
      ASSERT_FALSE(found);
      EXPECT_NE(found.error().text().find(c.error), std::string::npos) << found.error().text();
      continue;
    }
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->kind, wv::RuntimeKind::FixedVersion);
    EXPECT_EQ(found->versionText(), "120.0.2210.91");
    EXPECT_EQ(found->dll, fixed / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
  }
}

ShellOptions windowOptions(const fs::path& profile) {
  ShellOptions options;
  options.title = "Morvane: Kelbrin";
  options.width = 640;
  options.height = 400;
  options.userDataFolder = profile;
  // 500 ms is written as 0.5 s in the silent case's error.
  options.createTimeout = std::chrono::milliseconds(500);
  return options;
}

// The registered stand-in makes the window, or the shell fails as for any runtime failure.
TEST(WebViewRuntime, TheFoundRuntimeMakesTheWindowOrTheShellFails) {
  struct Case {
    const char* mode;
    const char* error;  // null: a window
  } cases[] = {
      {"window", nullptr},
      {"refuse", "create the web view environment"},
      {"fail", "create the web view"},
      {"silent", "the web view did not answer within 0.5 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    test::TempDir dir;
    ScratchRegistry registry;
    ASSERT_TRUE(registry.add(HKEY_CURRENT_USER, 0,
                             runtimeFolder(dir.path(), "120.0.2210.91", kRecent).wstring()));
    // The mode variable sets how the loaded DLL behaves for this case. The log variable names the
    // file its calls are written to.
    test::ScopedEnv mode("MK_STANDIN_WEBVIEW", c.mode);
    test::ScopedEnv log("MK_STANDIN_WEBVIEW_LOG", narrow((dir / "standin.log").wstring()));
    auto runtime = wv::findRuntime(registry.search());
    ASSERT_TRUE(runtime) << runtime.error().text();
    // Gives the environment-creation function from the found DLL, used in place of
    // FakeRuntime::createEnvironment.
    auto create = wv::loadRuntime(*runtime);
    ASSERT_TRUE(create) << create.error().text();

    auto shell = createShellWith(windowOptions(dir / "profile"), *create, runtime->kind);
    std::string calls = readAll(dir / "standin.log");
    // The log must show kind 0 for a registry find, the check flag, no options, and the profile as
    // the data folder.
    EXPECT_NE(calls.find("environment kind=0 check=1 options=none data=" +
                         narrow((dir / "profile").wstring())),
              std::string::npos)
        << calls;
    if (c.error == nullptr) {
      ASSERT_TRUE(shell) << shell.error().text();
      EXPECT_TRUE(IsWindowVisible(static_cast<HWND>((*shell)->nativeHandle())));
      // The calls appear in the shell's setup order, with dev tools and context menus off by
      // default and bounds of the asked size.
      EXPECT_NE(calls.find("controller for a window\ndevtools 0\ncontext menus 0\n"
                           "listens to the page\nbounds 640x400\n"),
                std::string::npos)
          << calls;
      continue;
    }
    ASSERT_FALSE(shell);
    // Each error starts with the stage that failed, followed by more text.
    EXPECT_TRUE(shell.error().text().starts_with(c.error)) << shell.error().text();
    EXPECT_EQ(FindWindowW(L"webview", L"Morvane: Kelbrin"), nullptr);
  }
}

TEST(WebViewRuntime, TheLauncherFindsItsRuntimeThroughTheEnvironment) {
  test::TempDir dir;
  test::ScopedEnv log("MK_STANDIN_WEBVIEW_LOG", narrow((dir / "standin.log").wstring()));
  {
    // Both webViewVersion and createShell find the runtime through this variable. Each block's
    // ScopedEnv restores it at the block's end.
    test::ScopedEnv folder("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
                           narrow(runtimeFolder(dir.path(), "fixed", kRecent).wstring()));
    EXPECT_EQ(webViewVersion(), "120.0.2210.91");
    auto shell = createShell(windowOptions(dir / "profile"));
    ASSERT_TRUE(shell) << shell.error().text();
    // kind=1: found through the override, the runtime is created as fixed-version.
    EXPECT_NE(readAll(dir / "standin.log").find("environment kind=1 check=1"), std::string::npos);
  }
  {
    test::ScopedEnv folder("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
                           narrow(runtimeFolder(dir.path(), "old", kTooOld).wstring()));
    // A too-old override gives an empty version text, and createShell fails.
    EXPECT_EQ(webViewVersion(), "");
    EXPECT_FALSE(createShell(windowOptions(dir / "profile")));
  }
}

}  // namespace
}  // namespace mk
