#pragma once

#include <string_view>

#include "manifest/manifest.hpp"

namespace mk::manifest {

// Decodes and checks like Parse, through a whole document instead of the event stream.
Result<Manifest> referenceParse(std::string_view bytes);

}  // namespace mk::manifest
