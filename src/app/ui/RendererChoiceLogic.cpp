#include "app/ui/RendererChoice.h"

#include <array>

namespace appui {

bool isSoftwareGlRenderer(std::string_view glRenderer)
{
    constexpr std::array<std::string_view, 3> rasterizers { "llvmpipe", "softpipe", "swrast" };
    for (auto name : rasterizers) {
        if (glRenderer.find(name) != std::string_view::npos)
            return true;
    }
    return false;
}

} // namespace appui
