/*
 * Tells from a renderer string whether OpenGL runs on a software rasterizer, and from a device
 * folder whether any GPU node exists.
 */
#include "app/ui/RendererChoice.h"

#include <array>
#include <string>
#include <system_error>

namespace appui {

bool isSoftwareGlRenderer(std::string_view glRenderer)
{
    constexpr std::array<std::string_view, 3> rasterizers { "llvmpipe", "softpipe", "swrast" };
    for (auto name : rasterizers) {
        // Matches anywhere in the string, so "llvmpipe (LLVM 15.0, 256 bits)" counts; an empty
        // string matches none.
        if (glRenderer.find(name) != std::string_view::npos)
            return true;
    }
    return false;
}

bool hasGpuDeviceNode(const std::filesystem::path& devices)
{
    // The error_code overloads make a missing or unreadable folder count as no GPU instead of
    // throwing: the iterator then starts at its end.
    std::error_code error;
    if (std::filesystem::exists(devices / "nvidiactl", error))
        return true;
    for (const auto& entry : std::filesystem::directory_iterator(devices / "dri", error)) {
        const std::string name = entry.path().filename().string();
        // Prefixes match "card0" or "renderD128" but skip entries such as "by-path".
        if (name.starts_with("card") || name.starts_with("renderD"))
            return true;
    }
    return false;
}

} // namespace appui
