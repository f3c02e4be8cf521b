#include "window/log_file.hpp"

#include <fmt/format.h>

#include <memory>

#include "platform/file.hpp"
#include "platform/logger.hpp"
#include "platform/process.hpp"

namespace mk {

void startLog(const Launcher& l) {
  std::filesystem::path path = l.base / "launcher.log";
  if (auto st = statFile(path); st && st->size > kLogRotateSize) {
    std::filesystem::path old = path;
    old += ".old";
    (void)renameFile(path, old);  // the log then grows on; it is only a log
  }
  auto opened = File::open(path, File::Mode::Append, 0644);
  if (!opened) return;
  // The file stays open for the life of the process.
  auto file = std::make_shared<File>(std::move(*opened));
  setLogSink([file](std::string_view line) {
    // A log line that cannot be written has nowhere else to go.
    (void)file->write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
  });
  setLogPrefix(fmt::format("[{}] ", currentProcessId()));
  file->becomeStderr();
  logParts("Morvane: Kelbrin launcher, window mode, in", pathText(l.base));
}

}  // namespace mk
