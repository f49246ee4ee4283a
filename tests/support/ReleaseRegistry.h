// Releasing a registry in a test: its probe tasks end before the runtime does.
#pragma once

#include "discovery/MDNSServiceDiscovery.h"
#include "support/TestRuntime.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace testsupport {

// Releases a registry and waits until its probe tasks have ended. Ended tasks still hand
// their frames back through the main thread: `settle` lets them, so that nothing of theirs is
// left for the runtime's destructor.
inline void releaseRegistry(TestRuntime& rt, std::shared_ptr<discovery::MDNSServiceDiscovery>& registry,
    std::chrono::milliseconds limit, std::chrono::milliseconds settle)
{
    if (!registry)
        return;
    std::vector<platform::TaskHandle> tasks;
    for (auto& [id, task] : registry->proberTasks())
        tasks.push_back(task);
    registry.reset();
    rt.runUntil([&] { return std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t.isFinished(); }); }, limit);
    rt.runFor(settle);
}

} // namespace testsupport
