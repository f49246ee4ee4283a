#include "app/ui/RendererChoice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <unistd.h>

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

// A device folder laid out as /dev is on a machine, in a folder of the test's own.
class DeviceFolder {
public:
    explicit DeviceFolder(std::initializer_list<const char*> entries)
        : root_(std::filesystem::temp_directory_path() / ("renderer-choice-" + std::to_string(getpid())))
    {
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        for (const char* entry : entries) {
            const auto path = root_ / entry;
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path).put('\0');
        }
    }
    ~DeviceFolder() { std::filesystem::remove_all(root_); }
    const std::filesystem::path& path() const { return root_; }

private:
    std::filesystem::path root_;
};

TEST(RendererChoice, GpuDeviceNodesAreToldFromMachinesWithoutOne)
{
    struct Case {
        std::initializer_list<const char*> entries;
        bool gpu;
    };
    const Case cases[] = {
        { {}, false }, // a virtual machine, a container
        { { "null", "tty0", "fb0" }, false }, // a frame buffer is no GPU
        { { "dri/by-path/pci-0000:00:02.0-card" }, false }, // links only, no node
        { { "dri/card0" }, true },
        { { "dri/renderD128" }, true },
        { { "nvidiactl", "nvidia0" }, true },
    };
    for (const auto& c : cases) {
        DeviceFolder devices(c.entries);
        EXPECT_EQ(appui::hasGpuDeviceNode(devices.path()), c.gpu) << c.entries.size() << " entries";
    }
}

} // namespace
