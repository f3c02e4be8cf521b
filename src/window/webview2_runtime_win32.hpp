// Finding the installed WebView2 runtime without Microsoft's loader DLL, so the launcher is one
// executable. The search follows the published loader:
//
//   1. WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names a fixed-version runtime folder: that folder and
//      nothing else is used. Its version is the product version of the runtime DLL.
//   2. Otherwise the release channels are tried in order: the stable runtime, then Beta, Dev and
//      Canary; WEBVIEW2_RELEASE_CHANNEL_PREFERENCE=1 reverses the order. For each channel the
//      per-machine registration (HKLM, 32-bit registry view) comes before the per-user one
//      (HKCU). A registration is the value "EBWebView" under
//      SOFTWARE\Microsoft\EdgeUpdate\ClientState\{channel GUID}: the runtime's version folder,
//      whose last component is its four-part version.
//
// A candidate counts only when its version is at least kMinimumVersion (the oldest runtime with
// every interface in webview2.hpp) and EBWebView\x64\EmbeddedBrowserWebView.dll exists in its
// folder; otherwise the search goes on with the next one.
#pragma once

#include <windows.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "window/webview2.hpp"

namespace mk::webview2 {

using Version = std::array<unsigned, 4>;
inline constexpr Version kMinimumVersion{86, 0, 616, 0};

inline constexpr wchar_t kBrowserFolderVariable[] = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
inline constexpr wchar_t kChannelPreferenceVariable[] = L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE";
inline constexpr wchar_t kClientStateKey[] = L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState";
// The runtime DLL inside a version folder (x64 builds only).
inline constexpr wchar_t kRuntimeDll[] = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";

struct Channel {
  const wchar_t* guid;
  const char* name;  // empty for the stable runtime
};
// Most stable first.
inline constexpr std::array<Channel, 4> kChannels{{
    {L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", ""},
    {L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}", "beta"},
    {L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}", "dev"},
    {L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}", "canary"},
}};

// Where the search looks. fromEnvironment() gives the product's; tests point the registry part at
// scratch keys so a developer's real runtime registration is never touched.
struct RuntimeSearch {
  std::wstring browserFolder;  // empty: search the registrations
  bool canaryFirst = false;    // the channel preference
  HKEY machine = HKEY_LOCAL_MACHINE;
  HKEY user = HKEY_CURRENT_USER;
  std::wstring clientStateKey = kClientStateKey;  // the channel GUIDs are sub-keys of it

  static RuntimeSearch fromEnvironment();
};

struct Runtime {
  std::filesystem::path dll;  // EmbeddedBrowserWebView.dll
  Version version{};
  std::string channel;  // empty for the stable runtime and a fixed-version folder
  RuntimeKind kind = RuntimeKind::Installed;

  // "120.0.2210.91", with " beta" (or the like) for a preview channel.
  std::string versionText() const;
};

// "a.b.c.d" with four decimal numbers, nothing else.
std::optional<Version> parseVersion(std::wstring_view text);

// The runtime the search finds; an error saying what was looked at when there is none.
Result<Runtime> findRuntime(const RuntimeSearch& search);

// Loads the runtime DLL and finds its environment export. The DLL stays loaded for the rest of
// the process: the browser it starts calls back into it at any time, also after a creation that
// was given up.
Result<CreateEnvironmentInternalFn> loadRuntime(const Runtime& runtime);

}  // namespace mk::webview2
