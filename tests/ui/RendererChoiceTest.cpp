#include "app/ui/RendererChoice.h"

#include <gtest/gtest.h>

namespace {

TEST(RendererChoice, SoftwareRasterizersAreToldFromGpus)
{
    struct Case {
        const char* renderer;
        bool software;
    };
    // Renderer strings as Mesa and the vendors' drivers report them.
    const Case cases[] = {
        { "llvmpipe (LLVM 15.0.6, 256 bits)", true },
        { "softpipe", true },
        { "Software Rasterizer (swrast)", true },
        { "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false },
        { "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false },
        { "NVIDIA GeForce RTX 3060/PCIe/SSE2", false },
        { "virgl (Mesa 22.3.6)", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(appui::isSoftwareGlRenderer(c.renderer), c.software) << c.renderer;
}

} // namespace
