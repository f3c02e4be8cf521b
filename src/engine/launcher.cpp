#include "engine/launcher.hpp"

#include "engine/config.hpp"
#include "engine/state.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/protect.hpp"

namespace mk {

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
  auto l = std::make_unique<Launcher>();
  l->exe = exe;
  l->base = exe.parent_path();
  l->game = l->base / "Game";
  l->in = std::make_shared<LineReader>(options.input ? options.input : standardInputReader());
  l->client = std::make_unique<http::Client>(options.http);

  // What a finished self-update left behind; usually there is none.
  std::filesystem::path old = exe;
  old += ".old";
  (void)removeFile(old);

  Config& c = l->cfg;
  if (auto text = readFile(l->base / "launcher.json")) c = decodeConfig(*text);
  c.activePassword = c.legacyPassword;
  if (!c.protectedPassword.empty()) {
    // A value made for another user or damaged is dropped quietly: the server's 401 will ask.
    if (auto plain = unprotect(c.protectedPassword)) c.activePassword = std::move(*plain);
  }
  if (!options.url.empty()) c.url = options.url;
  if (c.url.empty()) c.url = std::string(kDefaultURL);
  while (c.url.ends_with('/')) c.url.pop_back();
  // The legacy plain form is replaced by the protected one at once.
  if (!c.legacyPassword.empty()) l->saveConfig();

  if (auto text = readFile(l->game / ".launcher-state.json")) {
    if (auto state = decodeState(*text)) l->state = std::move(*state);
  }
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
