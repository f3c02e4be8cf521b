#include "release/serve.hpp"

namespace mk::release {

// cpp-httplib exists here only as a Linux library; the Windows build goes without the server.
Result<std::unique_ptr<DownloadServer>> openServer(ServeOptions) {
  return fail(Error::make(
      "serve is not available in the Windows build; use the Linux build of this tool, or serve "
      "the download folder with a web server such as nginx"));
}

}  // namespace mk::release
