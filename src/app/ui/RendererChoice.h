#pragma once

#include <filesystem>
#include <string_view>

namespace appui {

// Whether an OpenGL renderer string names one of Mesa's software rasterizers.
bool isSoftwareGlRenderer(std::string_view glRenderer);

// Whether the device folder (/dev) holds a GPU that an OpenGL driver could render on: a DRM
// card or render node, or NVIDIA's control device. Without one, Mesa can only render on the
// CPU.
bool hasGpuDeviceNode(const std::filesystem::path& devices);

// GTK 4.8 draws windows with OpenGL whenever a context can be made, also when Mesa renders it
// on the CPU (a machine without a GPU, a remote X server, Xvfb). There, GTK's GL renderer
// draws more slowly than its cairo renderer and keeps tens of megabytes of textures in
// process memory; later GTK releases make the same choice themselves. Picks the cairo
// renderer in that case, unless GSK_RENDERER is set. Call at the start of main, before
// any thread runs: it may set the environment.
// Where the machine has no GPU device at all this is known without loading a GL driver, and
// GDK is then kept from loading one too: opening the display would otherwise load Mesa's
// software driver (with its copy of LLVM) twice, once for EGL and once for GLX, only for the
// window to be drawn with cairo.
// WebKit, which would then find no GL in GDK and say so on every start, is told beforehand
// that it has none to use.
// Returns whether OpenGL was found to render on the CPU (false when GSK_RENDERER is set:
// then it is not looked at).
bool preferCairoOnSoftwareGl();

} // namespace appui
