// The registry with its real parts, as the tests on the private mDNS test network run it:
// Avahi browsers, and the OCP.1 prober reaching the device emulator at the address Avahi
// resolved.
#pragma once

#include "DeviceSide.h"
#include "discovery/MDNSServiceDiscovery.h"
#include "discovery/OCADeviceProber.h"
#include "platform/dnssd/AvahiDnsSdBrowser.h"
#include "platform/dnssd/AvahiDnsSdResolver.h"
#include "support/ReleaseRegistry.h"
#include "support/TestRuntime.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Gives the id of a TCP service in the local domain: "Stage Amp" becomes "Stage
// Amp._oca._tcp.local.".
inline std::string tcpId(const std::string& name)
{
    return name + "._oca._tcp.local.";
}

// Returns an emulator script that is the default apart from the device name the emulator reports.
inline Ocp1DeviceEmulator::Script named(std::string deviceName)
{
    Ocp1DeviceEmulator::Script script;
    script.deviceName = std::move(deviceName);
    return script;
}

// The browser factory and the prober's resolver share the one Avahi loop, and both the registry
// and the prober log to the test's capturing logger. The two retry delays of 0.2 s keep retries
// short.
inline std::shared_ptr<discovery::MDNSServiceDiscovery> makeTestnetRegistry(TestRuntime& rt, CapturingLogger& log,
    const std::shared_ptr<platform::AvahiClientLoop>& loop, platform::AvahiBrowserOptions browsing = {})
{
    using discovery::MDNSServiceDiscovery;
    return MDNSServiceDiscovery::create({
        .executors = rt.executors(),
        .browserFactory = platform::makeAvahiBrowserFactory(loop, std::move(browsing)),
        .proberFactory = discovery::OCADeviceProber::factory({
            .executors = rt.executors(),
            .logger = &log,
            .resolver = std::make_shared<platform::AvahiDnsSdResolver>(loop, log),
            .options = {},
        }),
        .logger = &log,
        .retryDelays = { MDNSServiceDiscovery::Seconds(0.2), MDNSServiceDiscovery::Seconds(0.2) },
    });
}

// Polls through the runtime until a probe status exists for id and has the given kind; returns
// false if limit passes first.
inline bool probedWith(TestRuntime& rt, const discovery::MDNSServiceDiscovery& registry, const std::string& id,
    discovery::DeviceProbeStatus::Kind kind, std::chrono::milliseconds limit)
{
    return rt.runUntil(
        [&] {
            auto status = registry.deviceProbeStatuses().find(id);
            return status != registry.deviceProbeStatuses().end() && status->second.kind() == kind;
        },
        limit);
}

} // namespace testsupport
