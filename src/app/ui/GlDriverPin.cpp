// Built into the window programs of the AddressSanitizer build only.
//
// GTK's display set-up loads Mesa's DRI driver into our process, and libEGL's exit handler
// unloads it again before LeakSanitizer looks at the heap. Buffers that the driver keeps for
// the life of the process are then reachable from nowhere, and the report blames an
// "<unknown module>" that no suppression can name: which buffers those are changes with
// every point release of Mesa. Keeping the driver mapped until the process ends leaves its
// own pointers where LeakSanitizer finds them, as they are during the run, while every
// allocation of ours is checked as before.
//
// This definition of dlclose takes the place of the C library's for the whole process, as
// the sanitizer runtime's own interceptor does (and forwards to it).

#include <dlfcn.h>
#include <link.h>

#include <string_view>

namespace {

// Mesa's drivers (".../dri/swrast_dri.so" and its hard links) and the GBM back ends that load
// them ("…/gbm/dri_gbm.so").
bool isGlDriver(std::string_view path)
{
    return path.find("/dri/") != std::string_view::npos || path.find("/gbm/") != std::string_view::npos;
}

bool isGlDriverHandle(void* handle)
{
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr)
        return false;
    return isGlDriver(map->l_name);
}

using DlcloseFunction = int (*)(void*);

DlcloseFunction nextDlclose()
{
    static const auto next = reinterpret_cast<DlcloseFunction>(dlsym(RTLD_NEXT, "dlclose"));
    return next;
}

} // namespace

extern "C" __attribute__((visibility("default"), used)) int dlclose(void* handle) noexcept
{
    if (isGlDriverHandle(handle))
        return 0;
    return nextDlclose()(handle);
}
