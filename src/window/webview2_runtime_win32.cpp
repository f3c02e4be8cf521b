/*
 * Finds a WebView2 runtime DLL and resolves its environment-creation export. When the search names
 * a folder, findRuntime checks only that folder and reads the version from the DLL's version
 * resource. Otherwise it walks the kChannels registrations, reversed when canaryFirst, with the
 * machine hive before the user hive, and reads the version from the registered folder's name. The
 * first candidate that passes both the version and the DLL checks becomes the Runtime that
 * loadRuntime then loads.
 */
#include "window/webview2_runtime_win32.hpp"

#include <fmt/format.h>

#include <vector>

#include "platform/win32_error.hpp"

namespace mk::webview2 {

namespace fs = std::filesystem;

namespace {

// Grows the buffer to the size the call reports. When the value fits, the call returns its length
// without the terminator; when it does not, it returns the size needed including the terminator. A
// 300-character value gives 301 on the 256-slot try, the buffer grows to 301, and the retry
// returns 300, which fits. Unset and empty variables both come back empty.
std::wstring environmentVariable(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return L"";
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

bool atLeast(const Version& v, const Version& minimum) { return v >= minimum; }

std::string versionString(const Version& v) {
  return fmt::format("{}.{}.{}.{}", v[0], v[1], v[2], v[3]);
}

fs::path runtimeDll(const fs::path& versionFolder) { return versionFolder / kRuntimeDll; }

bool isFile(const fs::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The product version in the DLL's version resource, as a fixed-version runtime carries it.
std::optional<Version> productVersion(const fs::path& dll) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(dll.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<std::byte> info(size);
  if (!GetFileVersionInfoW(dll.c_str(), 0, size, info.data())) return std::nullopt;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) ||
      fixed == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
    return std::nullopt;
  }
  // Each 32-bit half holds two parts, high word first: a dwProductVersionMS of 0x00780000 gives
  // 120.0.
  return Version{HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                 HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS)};
}

// The registered version folder of one channel in one hive; empty when there is none.
std::wstring registeredFolder(HKEY root, const std::wstring& key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &opened) !=
      ERROR_SUCCESS) {
    return L"";
  }
  std::wstring folder;
  DWORD type = 0, bytes = 0;
  // The first query only learns the type and byte size. Only REG_SZ values of at least one
  // character are read; anything else leaves the result empty.
  if (RegQueryValueExW(opened, L"EBWebView", nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      type == REG_SZ && bytes >= sizeof(wchar_t)) {
    folder.resize(bytes / sizeof(wchar_t));
    if (RegQueryValueExW(opened, L"EBWebView", nullptr, &type,
                         reinterpret_cast<BYTE*>(folder.data()), &bytes) != ERROR_SUCCESS) {
      folder.clear();
    }
    // Trims to the byte count the second query reports. After a failed read, the cleared string is
    // refilled with zeros here, and the loop below strips them, so the result is empty.
    folder.resize(bytes / sizeof(wchar_t));
    // The stored text may or may not carry its terminating zero.
    while (!folder.empty() && folder.back() == L'\0') folder.pop_back();
  }
  RegCloseKey(opened);
  return folder;
}

std::optional<Runtime> fixedVersionRuntime(const fs::path& folder, std::string& tried) {
  fs::path dll = runtimeDll(folder);
  // The version is read before the file check, and either one failing gives the same message.
  // tried is written only on failure.
  auto version = productVersion(dll);
  if (!isFile(dll) || !version) {
    tried = fmt::format("{} has no runtime", narrow(folder.wstring()));
    return std::nullopt;
  }
  if (!atLeast(*version, kMinimumVersion)) {
    tried = fmt::format("the runtime in {} is version {}, older than {}", narrow(folder.wstring()),
                        versionString(*version), versionString(kMinimumVersion));
    return std::nullopt;
  }
  return Runtime{dll, *version, "", RuntimeKind::FixedVersion};
}

}  // namespace

RuntimeSearch RuntimeSearch::fromEnvironment() {
  RuntimeSearch search;
  search.browserFolder = environmentVariable(kBrowserFolderVariable);
  // Only the exact value 1 reverses the channel order.
  search.canaryFirst = environmentVariable(kChannelPreferenceVariable) == L"1";
  return search;
}

std::string Runtime::versionText() const {
  std::string text = versionString(version);
  if (!channel.empty()) text += " " + channel;
  return text;
}

std::optional<Version> parseVersion(std::wstring_view text) {
  Version v{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::size_t end = text.find(L'.');
    std::wstring_view part = text.substr(0, end);
    // Allowing at most nine digits keeps each part below 1,000,000,000, which fits in an unsigned.
    // Leading zeros are accepted.
    if (part.empty() || part.size() > 9) return std::nullopt;
    unsigned n = 0;
    for (wchar_t c : part) {
      if (c < L'0' || c > L'9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - L'0');
    }
    v[i] = n;
    // A dot must follow each of the first three parts and must not follow the fourth. 1.2.3 fails
    // at its third part, and 1.2.3.4.5 fails at its fourth.
    if ((end == std::wstring_view::npos) != (i + 1 == v.size())) return std::nullopt;
    if (end != std::wstring_view::npos) text.remove_prefix(end + 1);
  }
  return v;
}

Result<Runtime> findRuntime(const RuntimeSearch& search) {
  // A named folder is final: if it fails, the registrations are never consulted.
  if (!search.browserFolder.empty()) {
    std::string why;
    if (auto runtime = fixedVersionRuntime(fs::path(search.browserFolder), why)) return *runtime;
    return fail(Error::make(why));
  }
  for (std::size_t i = 0; i < kChannels.size(); ++i) {
    // With canaryFirst, an i of 0 picks index 3, and an i of 3 picks the stable entry.
    const Channel& channel = kChannels[search.canaryFirst ? kChannels.size() - 1 - i : i];
    std::wstring key = search.clientStateKey + L"\\" + channel.guid;
    for (HKEY root : {search.machine, search.user}) {
      std::wstring folder = registeredFolder(root, key);
      // Trailing separators are removed so filename() yields the version component rather than an
      // empty name.
      while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) {
        folder.pop_back();
      }
      if (folder.empty()) continue;
      auto version = parseVersion(fs::path(folder).filename().wstring());
      // A registration with an unparseable or too-old version, or with no DLL, is skipped for the
      // next hive or channel.
      if (!version || !atLeast(*version, kMinimumVersion)) continue;
      fs::path dll = runtimeDll(fs::path(folder));
      if (!isFile(dll)) continue;
      return Runtime{dll, *version, channel.name, RuntimeKind::Installed};
    }
  }
  return fail(Error::make(fmt::format("no WebView2 runtime of version {} or later is installed",
                                      versionString(kMinimumVersion))));
}

Result<CreateEnvironmentInternalFn> loadRuntime(const Runtime& runtime) {
  // Its own folder first for what it loads in turn; never the launcher's or the current one.
  HMODULE library = LoadLibraryExW(runtime.dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library == nullptr) {
    return fail(windowsError("load " + narrow(runtime.dll.wstring()), GetLastError()));
  }
  auto create = reinterpret_cast<CreateEnvironmentInternalFn>(
      reinterpret_cast<void*>(GetProcAddress(library, kCreateEnvironmentExport)));
  if (create == nullptr) {
    // The code is saved first because FreeLibrary may overwrite the last error.
    DWORD code = GetLastError();
    FreeLibrary(library);
    return fail(windowsError(
        fmt::format("{} has no {}", narrow(runtime.dll.wstring()), kCreateEnvironmentExport),
        code));
  }
  return create;
}

}  // namespace mk::webview2
