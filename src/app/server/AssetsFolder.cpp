/*
 * Reads the running executable's path from /proc/self/exe and looks beside it for the installed
 * share folder, else falls back to the source-tree path fixed at build time.
 */
#include "app/server/AssetsFolder.h"

#include <system_error>

namespace app {

std::filesystem::path defaultAssetsFolder()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    auto executable = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto installed = executable.parent_path() / ".." / "share" / "ostrilo-manager" / "assets";
        if (fs::is_directory(installed, ec)) {
            auto canonical = fs::weakly_canonical(installed, ec);
            return ec ? installed : canonical;
        }
    }
    return fs::path(OSTRILO_SOURCE_ASSETS_DIR);
}

} // namespace app
