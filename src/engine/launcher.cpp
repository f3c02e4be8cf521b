#include "engine/launcher.hpp"

#include "engine/selfupdate.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/protect.hpp"

namespace mk {

Launcher::Launcher(std::filesystem::path exePath, std::shared_ptr<LineReader> input,
                   std::unique_ptr<http::Client> httpClient, Config config,
                   std::optional<Config> configOnDisk, std::string publisherKey)
    : exe(std::move(exePath)),
      base(exe.parent_path()),
      game(base / "Game"),
      publisherKey(std::move(publisherKey)),
      sequenceFloor(base / ".release-sequence"),
      settings(base / "launcher.json", std::move(config), std::move(configOnDisk)),
      files(game / ".launcher-state.json"),
      client(std::move(httpClient)),
      in(std::move(input)) {}

Result<std::unique_ptr<Launcher>> newLauncher(std::string_view url) {
  LauncherOptions options;
  options.url = std::string(url);
  return newLauncher(options);
}

Result<std::unique_ptr<Launcher>> newLauncher(const LauncherOptions& options) {
  std::filesystem::path exe = options.exePath;
  if (exe.empty()) {
    auto found = executablePath();
    if (!found) return fail(found.error());
    exe = std::move(*found);
  }

  restoreLauncher(exe);
  markLauncherUp(exe);
  // What a finished self-update left behind; usually there is none.
  std::filesystem::path old = exe;
  old += ".old";
  (void)removeFile(old);  // as a rule there is no such file

  Config c;
  std::optional<Config> onDisk;
  if (auto text = readFile(exe.parent_path() / "launcher.json", kConfigLimit)) {
    c = decodeConfig(*text);
  }
  c.activePassword = c.legacyPassword;
  if (!c.protectedPassword.empty()) {
    // A value made for another user or damaged is dropped quietly: the server's 401 will ask.
    if (auto plain = unprotect(c.protectedPassword)) c.activePassword = std::move(*plain);
  }
  if (statFile(exe.parent_path() / "launcher.json")) onDisk = c;
  if (!options.url.empty()) c.url = options.url;
  if (c.url.empty()) c.url = std::string(kDefaultURL);
  while (c.url.ends_with('/')) c.url.pop_back();
  // A password written into the URL ("https://tester:pw@host/...") is the password in effect;
  // the URL is kept, saved and shown without it, and the password only ever stored protected.
  const bool userInfo = http::redactUrl(c.url) != c.url;
  if (userInfo) {
    if (auto password = http::urlPassword(c.url); password && !password->empty()) {
      c.activePassword = std::move(*password);
    }
    c.url = http::redactUrl(c.url);
  }
  const bool legacy = !c.legacyPassword.empty() || userInfo;

  auto l = std::make_unique<Launcher>(
      exe, std::make_shared<LineReader>(options.input ? options.input : standardInputReader()),
      std::make_unique<http::Client>(options.http), std::move(c), std::move(onDisk),
      options.publisherKey);
  // The legacy plain form, or a password in the stored URL, is replaced by the protected one at
  // once. A failed save leaves the file as it was; the password is still in effect for this run.
  if (legacy) (void)l->settings.save();
  return l;
}

std::shared_ptr<const manifest::Manifest> Launcher::installed() const {
  auto bytes = readFile(base / ".installed.json");
  if (!bytes) return nullptr;
  auto m = manifest::parse(*bytes);
  if (!m) return nullptr;
  if (!statFile(joinManifestPath(game, m->exe))) return nullptr;
  return std::make_shared<const manifest::Manifest>(std::move(*m));
}

}  // namespace mk
