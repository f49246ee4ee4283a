#pragma once

#include <filesystem>

namespace app {

// Where the workspace's page files are: <exe dir>/../share/ostrilo-manager/assets when the
// application is installed, else the source tree's assets/ (running from the build tree).
std::filesystem::path defaultAssetsFolder();

} // namespace app
