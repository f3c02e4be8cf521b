// The resources of the built MorvaneLauncher.exe, read back as Windows reads them: the icon group
// Explorer and the window show, the version strings of the file's properties, and the manifest the
// loader applies. scripts/test passes the executable's path in MK_LAUNCHER_EXE.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/win32_error.hpp"

namespace mk {
namespace {

class LauncherResources : public testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("MK_LAUNCHER_EXE");
    if (path == nullptr) {
      FAIL() << "MK_LAUNCHER_EXE is not set: run the Windows tests through scripts/test";
    }
    // LoadLibraryExW wants backslashes.
    path_ = std::filesystem::path(widen(path)).make_preferred().wstring();
    exe_ = LoadLibraryExW(path_.c_str(), nullptr,
                          LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(exe_, nullptr) << path << ": " << windowsMessage(GetLastError());
  }
  void TearDown() override {
    if (exe_ != nullptr) FreeLibrary(exe_);
  }

  // The bytes of one resource; empty when it is missing.
  std::string_view resource(LPCWSTR type, int id) const {
    HRSRC found = FindResourceW(exe_, MAKEINTRESOURCEW(id), type);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(exe_, found);
    return {static_cast<const char*>(LockResource(loaded)), SizeofResource(exe_, found)};
  }

  std::wstring path_;
  HMODULE exe_ = nullptr;
};

#pragma pack(push, 2)
struct IconGroupHeader {
  WORD reserved, type, count;
};
struct IconGroupEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST_F(LauncherResources, IconGroupOneHoldsSevenSizesInThirtyTwoBitColour) {
  std::string_view group = resource(RT_GROUP_ICON, 1);
  ASSERT_GE(group.size(), sizeof(IconGroupHeader));
  auto* header = reinterpret_cast<const IconGroupHeader*>(group.data());
  ASSERT_EQ(group.size(), sizeof(IconGroupHeader) + header->count * sizeof(IconGroupEntry));
  auto* entries = reinterpret_cast<const IconGroupEntry*>(header + 1);

  std::set<int> sizes;
  for (int i = 0; i < header->count; ++i) {
    const IconGroupEntry& e = entries[i];
    int size = e.width == 0 ? 256 : e.width;  // 0 stands for 256
    SCOPED_TRACE(size);
    sizes.insert(size);
    EXPECT_EQ(e.width, e.height);
    EXPECT_EQ(e.bitCount, 32);
    // Each image is there and makes an icon of its size.
    std::string_view image = resource(RT_ICON, e.id);
    ASSERT_EQ(image.size(), e.bytes);
    HICON icon = CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(image.data())),
                                          static_cast<DWORD>(image.size()), TRUE, 0x00030000, size,
                                          size, LR_DEFAULTCOLOR);
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, size);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
  EXPECT_EQ(sizes, (std::set<int>{16, 24, 32, 48, 64, 128, 256}));
}

TEST_F(LauncherResources, VersionInformationNamesTheLauncher) {
  // version.dll is not among the launcher's libraries; the test binds it by name.
  HMODULE version = LoadLibraryW(L"version.dll");
  ASSERT_NE(version, nullptr);
  auto infoSize = reinterpret_cast<DWORD(WINAPI*)(LPCWSTR, LPDWORD)>(
      reinterpret_cast<void*>(GetProcAddress(version, "GetFileVersionInfoSizeW")));
  auto info = reinterpret_cast<BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID)>(
      reinterpret_cast<void*>(GetProcAddress(version, "GetFileVersionInfoW")));
  auto query = reinterpret_cast<BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT)>(
      reinterpret_cast<void*>(GetProcAddress(version, "VerQueryValueW")));
  ASSERT_TRUE(infoSize && info && query);

  DWORD size = infoSize(path_.c_str(), nullptr);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(info(path_.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(query(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));  // 1.0
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);              // .0.0
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(0, 1));
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);

  // The strings are found, as Explorer finds them, through the first translation.
  WORD* translation = nullptr;
  ASSERT_TRUE(query(block.data(), L"\\VarFileInfo\\Translation",
                    reinterpret_cast<void**>(&translation), &length));
  ASSERT_GE(length, 4u);
  wchar_t prefix[64];
  swprintf(prefix, 64, L"\\StringFileInfo\\%04x%04x\\", translation[0], translation[1]);
  const std::pair<const wchar_t*, const char*> strings[] = {
      {L"FileDescription", "Morvane: Kelbrin launcher"},
      {L"ProductName", "Morvane: Kelbrin"},
      {L"OriginalFilename", "MorvaneLauncher.exe"},
      {L"FileVersion", "1.0.0"},
      {L"ProductVersion", "1.0.0"},
  };
  for (const auto& [name, expected] : strings) {
    wchar_t* value = nullptr;
    EXPECT_TRUE(query(block.data(), (std::wstring(prefix) + name).c_str(),
                      reinterpret_cast<void**>(&value), &length))
        << narrow(name);
    EXPECT_EQ(value != nullptr ? narrow(value) : "", expected) << narrow(name);
  }
  FreeLibrary(version);
}

TEST_F(LauncherResources, ManifestAsksForSystemDpiAwarenessAndTheCallersRights) {
  std::string manifest(resource(RT_MANIFEST, 1));
  ASSERT_FALSE(manifest.empty());
  for (const char* part :
       {R"(name="Morvane.Kelbrin.Launcher")", R"(version="1.0.0.0")", ">true</dpiAware>",
        R"(level="asInvoker")", R"(uiAccess="false")",
        R"(name="Microsoft.Windows.Common-Controls")", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
  // System awareness only: a per-monitor setting would override it on newer Windows.
  EXPECT_EQ(manifest.find("dpiAwareness"), std::string::npos);
  EXPECT_EQ(manifest.find("true/pm"), std::string::npos);

  // The only manifest (none added by the toolchain), and one the loader accepts.
  int manifests = 0;
  EnumResourceNamesW(
      exe_, RT_MANIFEST,
      [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) -> BOOL {
        ++*reinterpret_cast<int*>(count);
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&manifests));
  EXPECT_EQ(manifests, 1);
  ACTCTXW context{};
  context.cbSize = sizeof context;
  context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  context.lpSource = path_.c_str();
  context.lpResourceName = MAKEINTRESOURCEW(1);
  HANDLE activation = CreateActCtxW(&context);
  EXPECT_NE(activation, INVALID_HANDLE_VALUE) << windowsMessage(GetLastError());
  if (activation != INVALID_HANDLE_VALUE) ReleaseActCtx(activation);
}

}  // namespace
}  // namespace mk
