// The Avahi browser and resolver against real avahi-daemons in the private test network:
// services published on the device side, browsed and resolved from the host side.
#include "TestNetwork.h"
#include "platform/dnssd/AvahiDnsSdBrowser.h"
#include "platform/dnssd/AvahiDnsSdResolver.h"
#include "platform/runtime/Task.h"
#include "support/TestRuntime.h"

#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using platform::BrowseChange;
using platform::BrowserState;
using platform::TxtRecord;
using testsupport::DevicePublisher;
using testsupport::TestNetwork;
using testsupport::uniqueName;

namespace {

// Everything a browser delivered, in order, with the thread it arrived on.
class Recorder {
public:
    // One call of the results-changed handler: the full result list after the call, plus the
    // changes that led to it.
    struct Delivery {
        std::vector<platform::BrowseResult> results;
        std::vector<BrowseChange> changes;
    };

    void attach(platform::ServiceBrowser& browser)
    {
        // Both handlers append under the lock and notify, so waitFor re-checks its predicate on
        // every event. The state handler also records how many result deliveries came before it,
        // which lets tests check the order of states and results.
        browser.setStateUpdateHandler([this](const BrowserState& s) {
            std::lock_guard lock(mutex_);
            states_.push_back(s);
            deliveriesAtState_.push_back(deliveries_.size());
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        });
        // The thread id is recorded with every event, so a test can check that no handler ran on
        // the test's own thread.
        browser.setBrowseResultsChangedHandler([this](const auto& results, const auto& changes) {
            std::lock_guard lock(mutex_);
            deliveries_.push_back({ results, changes });
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        });
    }

    // Waits until `done` holds over what was recorded.
    bool waitFor(const std::function<bool(const Recorder&)>& done, std::chrono::milliseconds limit = 15s)
    {
        std::unique_lock lock(mutex_);
        // The predicate runs with mutex_ held, so done may use only the unlocked views below.
        // Calling a locking getter from inside it would try to lock the same non-recursive mutex
        // again. Returns false if limit passes first.
        return changed_.wait_for(lock, limit, [&] { return done(*this); });
    }

    std::vector<BrowserState> states() const
    {
        std::lock_guard lock(mutex_);
        return states_;
    }
    // How many result deliveries had arrived when each state arrived.
    std::vector<std::size_t> deliveriesAtState() const
    {
        std::lock_guard lock(mutex_);
        return deliveriesAtState_;
    }
    std::vector<Delivery> deliveries() const
    {
        std::lock_guard lock(mutex_);
        return deliveries_;
    }
    std::vector<std::thread::id> threads() const
    {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    std::size_t eventCount() const
    {
        std::lock_guard lock(mutex_);
        return states_.size() + deliveries_.size();
    }

    // Unlocked views for use inside waitFor.
    std::vector<const BrowseChange*> changesOf(const std::string& name, BrowseChange::Kind kind) const
    {
        // Scans every delivery recorded so far, not only the last, so a change is still found
        // after later deliveries have arrived. The pointers point into deliveries_ and are meant
        // to be read only while the lock is held, inside waitFor.
        std::vector<const BrowseChange*> found;
        for (const auto& d : deliveries_)
            for (const auto& c : d.changes)
                if (c.kind == kind && c.result.endpoint.asService() && c.result.endpoint.asService()->name == name)
                    found.push_back(&c);
        return found;
    }
    std::size_t stateCount() const { return states_.size(); }
    // False when no state has arrived yet, so waiting for "not waiting" is not satisfied by an
    // empty record.
    bool lastStateIs(BrowserState::Kind kind) const { return !states_.empty() && states_.back().kind == kind; }
    bool hasState(BrowserState::Kind kind) const
    {
        return std::any_of(states_.begin(), states_.end(), [&](const auto& s) { return s.kind == kind; });
    }
    std::size_t lastResultCount(const std::string& name) const
    {
        // With nothing delivered yet the count is 0. Otherwise it counts entries of that name in
        // the latest full list, which shows whether the IPv4 and IPv6 copies were merged into one.
        if (deliveries_.empty())
            return 0;
        const auto& results = deliveries_.back().results;
        return std::size_t(std::count_if(results.begin(), results.end(),
            [&](const auto& r) { return r.endpoint.asService() && r.endpoint.asService()->name == name; }));
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<BrowserState> states_;
    std::vector<std::size_t> deliveriesAtState_;
    std::vector<Delivery> deliveries_;
    std::vector<std::thread::id> threads_;
};

// Same filter as changesOf, but over a locked-and-copied snapshot. It returns copies, which stay
// valid after the lock is released.
std::vector<BrowseChange> named(
    const std::vector<Recorder::Delivery>& deliveries, const std::string& name, BrowseChange::Kind kind)
{
    std::vector<BrowseChange> found;
    for (const auto& d : deliveries)
        for (const auto& c : d.changes)
            if (c.kind == kind && c.result.endpoint.asService() && c.result.endpoint.asService()->name == name)
                found.push_back(c);
    return found;
}

class AvahiBrowsing : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestNetwork::available())
            GTEST_SKIP() << "needs the test network (run through scripts/testnet/run-in-testnet.sh)";
        // Each test gets its own client loop, which the browsers and resolvers it makes all share.
        loop = platform::AvahiClientLoop::create();
    }

    std::shared_ptr<platform::ServiceBrowser> startBrowser(Recorder& recorder, const std::string& type = "_oca._tcp.")
    {
        // The factory is called with the service type to make a browser. Handlers are attached
        // before start, so the first events cannot be missed.
        auto browser = platform::makeAvahiBrowserFactory(loop)(type);
        recorder.attach(*browser);
        browser->start();
        return browser;
    }

    std::shared_ptr<platform::AvahiClientLoop> loop;
};

// Work posted to the poll thread gets its turn while deferred work keeps coming due (a daemon
// is not needed for this).
TEST(AvahiClientLoop, PostedWorkRunsWhileDeferredWorkKeepsComingDue)
{
    // Needs no daemon: only the loop's own scheduling of posted and deferred work is exercised.
    auto loop = platform::AvahiClientLoop::create();
    std::mutex mutex;
    std::condition_variable changed;
    bool posted = false, postedRan = false, chainEnded = false;
    int turnsAfterPost = 0;
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    // Each turn re-defers itself under the same key &turn, so there is always a follower coming
    // due. The chain ends once the posted work has run, or after the 20 s cap.
    std::function<void()> turn = [&] {
        {
            std::lock_guard lock(mutex);
            if (postedRan || std::chrono::steady_clock::now() > giveUp) {
                chainEnded = true;
                changed.notify_all();
                return;
            }
            // Adding the bool counts one per turn taken after the second post, and zero before it.
            turnsAfterPost += posted;
        }
        std::this_thread::sleep_for(2ms); // a follower made: a round trip to the daemon
        loop->defer(&turn, turn);
    };
    // The chain is started from the poll thread through a post.
    loop->post([&] { loop->defer(&turn, turn); });
    // Lets the chain run for a while before the competing post arrives.
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard lock(mutex);
        posted = true;
    }
    loop->post([&] {
        std::lock_guard lock(mutex);
        postedRan = true;
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return chainEnded; }));
    EXPECT_TRUE(postedRan) << "the posted work waited for the deferred chain to end";
    // The posted work must get its turn within two deferred turns, instead of waiting until the
    // chain gives up at the 20 s cap.
    EXPECT_LE(turnsAfterPost, 2);
    lock.unlock();
    // The loop is reset only after the chain has ended, because turn holds references to this
    // function's locals.
    loop.reset();
}

TEST_F(AvahiBrowsing, InstanceAppearsOnceWithTxtChangesInPlaceAndGoesAway)
{
    DevicePublisher publisher;
    Recorder recorder;
    auto browser = startBrowser(recorder);
    ASSERT_TRUE(recorder.waitFor([](const Recorder& r) { return r.hasState(BrowserState::Kind::ready); }));

    const auto name = uniqueName("Desk Amp");
    publisher.publish(name, "_oca._tcp", 50123, { "model=QYRA-8", "serial=1" });
    // Waits for at least one "added" change for the new name. The count is checked separately, so
    // duplicates would still be caught.
    ASSERT_TRUE(
        recorder.waitFor([&](const Recorder& r) { return !r.changesOf(name, BrowseChange::Kind::added).empty(); }));
    auto added = named(recorder.deliveries(), name, BrowseChange::Kind::added);
    ASSERT_EQ(added.size(), 1u);
    // The endpoint's description is the full instance name, type and domain, with no interface or
    // protocol in it.
    EXPECT_EQ(added[0].result.endpoint.debugDescription(), name + "._oca._tcp.local.");
    EXPECT_EQ(added[0].result.txtRecord, (TxtRecord { { "model", "QYRA-8" }, { "serial", "1" } }));

    // The IPv4 and IPv6 copies of the instance stay one result.
    std::this_thread::sleep_for(1500ms);
    // After 1.5 s, long enough for the instance to be seen over the other protocol as well, there
    // must still be exactly one added change.
    EXPECT_EQ(named(recorder.deliveries(), name, BrowseChange::Kind::added).size(), 1u);
    // The latest full list must hold the name once, not once per protocol.
    EXPECT_TRUE(recorder.waitFor([&](const Recorder& r) { return r.lastResultCount(name) == 1; }, 1s));

    publisher.setTxt(name, { "model=QYRA-16", "serial=1" });
    ASSERT_TRUE(
        recorder.waitFor([&](const Recorder& r) { return !r.changesOf(name, BrowseChange::Kind::changed).empty(); }));
    // The predicate never holds, so this simply waits the full 1.5 s for a repeated TXT record to
    // arrive; its result is ignored.
    recorder.waitFor([](const Recorder&) { return false; }, 1500ms); // a repeat of the record is not a change
    auto changed = named(recorder.deliveries(), name, BrowseChange::Kind::changed);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].result.txtRecord, (TxtRecord { { "model", "QYRA-16" }, { "serial", "1" } }));
    // A changed entry carries the previous result. ASSERT guards the dereference of oldResult
    // below.
    ASSERT_TRUE(changed[0].oldResult);
    EXPECT_EQ(changed[0].oldResult->txtRecord, (TxtRecord { { "model", "QYRA-8" }, { "serial", "1" } }));

    publisher.withdraw(name);
    ASSERT_TRUE(
        recorder.waitFor([&](const Recorder& r) { return !r.changesOf(name, BrowseChange::Kind::removed).empty(); }));
    // Expects no other _oca._tcp instance on the test network, so the list is empty after this
    // removal.
    EXPECT_EQ(recorder.deliveries().back().results.size(), 0u);
    // Adding, changing and removing an instance must not produce any further browser states.
    EXPECT_EQ(recorder.states().size(), 1u) << "only the one ready state";

    for (auto id : recorder.threads())
        EXPECT_NE(id, std::this_thread::get_id()) << "handlers run on the browser's own thread";
}

TEST_F(AvahiBrowsing, BrowsesOnlyItsOwnServiceType)
{
    DevicePublisher publisher;
    Recorder tcp, udp;
    // Two browsers of different types on one loop. The instance is published only as UDP.
    auto tcpBrowser = startBrowser(tcp, "_oca._tcp.");
    auto udpBrowser = startBrowser(udp, "_oca._udp.");
    const auto name = uniqueName("Twin");
    publisher.publish(name, "_oca._udp", 50124, { "model=QYRA-2" });
    ASSERT_TRUE(udp.waitFor([&](const Recorder& r) { return !r.changesOf(name, BrowseChange::Kind::added).empty(); }));
    EXPECT_EQ(udp.changesOf(name, BrowseChange::Kind::added).front()->result.endpoint.debugDescription(),
        name + "._oca._udp.local.");
    // Checked once the UDP browser has the instance: the TCP browser must not have it.
    EXPECT_TRUE(tcp.changesOf(name, BrowseChange::Kind::added).empty());
}

// Ready means the daemon has told what it could find at the start: it waits a second for
// answers to the first query of a type nobody browsed before, and an instance that answers
// is delivered before the browser is ready.
TEST_F(AvahiBrowsing, ReadyFollowsTheDaemonsFirstAnswers)
{
    DevicePublisher publisher;
    const auto name = uniqueName("Early Bird");
    // Published before any browser starts, so the daemon can already answer the very first query.
    publisher.publish(name, "_qyra-early._tcp", 50129, { "model=QYRA-4" });

    Recorder recorder;
    const auto started = std::chrono::steady_clock::now();
    auto browser = startBrowser(recorder, "_qyra-early._tcp.");
    ASSERT_TRUE(recorder.waitFor([](const Recorder& r) { return r.hasState(BrowserState::Kind::ready); }));
    // At least 500 ms must pass before ready, because the daemon waits before answering the first
    // query of a new type.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms) << "ready before the daemon had any answer";
    const auto states = recorder.states();
    // Exactly one state, so ready was not preceded by any other state.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].kind, BrowserState::Kind::ready);
    // deliveriesAtState()[0] is the number of result deliveries that had arrived when ready
    // arrived; 1 or more means the instance came first.
    EXPECT_GE(recorder.deliveriesAtState()[0], 1u) << "the instance came after ready";
    EXPECT_EQ(named(recorder.deliveries(), name, BrowseChange::Kind::added).size(), 1u);
}

TEST_F(AvahiBrowsing, CancelledBrowserCallsNothingMore)
{
    DevicePublisher publisher;
    Recorder recorder;
    auto browser = startBrowser(recorder);
    ASSERT_TRUE(recorder.waitFor([](const Recorder& r) { return r.hasState(BrowserState::Kind::ready); }));
    // Cancels after ready. Publishing a new instance and waiting 2 s must then add no event of
    // either kind.
    browser->cancel();
    auto before = recorder.eventCount();
    publisher.publish(uniqueName("Late"), "_oca._tcp", 50125, { "model=QYRA-1" });
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(recorder.eventCount(), before);
}

TEST_F(AvahiBrowsing, ClearedHandlerIsNotCalled)
{
    DevicePublisher publisher;
    Recorder recorder;
    auto browser = startBrowser(recorder);
    ASSERT_TRUE(recorder.waitFor([](const Recorder& r) { return r.hasState(BrowserState::Kind::ready); }));
    // Clears only the results handler, while the state handler stays. eventCount counts both
    // kinds, so a state change during the 2 s would also fail this test.
    browser->setBrowseResultsChangedHandler(nullptr);
    auto before = recorder.eventCount();
    publisher.publish(uniqueName("Unheard"), "_oca._tcp", 50126, { "model=QYRA-1" });
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(recorder.eventCount(), before);
}

// A browse result names the interface and protocol the daemon saw its copy on; the resolver
// looks the instance up there, for an address of that protocol, or of the other one.
TEST_F(AvahiBrowsing, ResolvesServiceWhereItWasSeen)
{
    DevicePublisher publisher;
    const auto name = uniqueName("Resolvable");
    publisher.publish(name, "_oca._tcp", 50127, { "model=QYRA-8" });
    Recorder recorder;
    auto browser = startBrowser(recorder);
    ASSERT_TRUE(
        recorder.waitFor([&](const Recorder& r) { return !r.changesOf(name, BrowseChange::Kind::added).empty(); }));
    // Copies the endpoint of the first added change. It carries the interface and protocol the
    // daemon saw the instance on.
    const auto seen
        = *named(recorder.deliveries(), name, BrowseChange::Kind::added).front().result.endpoint.asService();
    EXPECT_FALSE(seen.interface.empty());
    EXPECT_NE(seen.protocol, platform::IpProtocol::any);

    testsupport::TestRuntime rt;
    platform::AvahiDnsSdResolver resolver(loop);
    using Families = platform::LookupFamilies;
    struct Case {
        platform::IpProtocol protocol;
        Families families;
    };
    // "reported" asks for an address of the endpoint's own protocol and "other" asks for the
    // opposite family. The last case sets no protocol at all.
    const Case cases[] = {
        { platform::IpProtocol::ipv4, Families::reported },
        { platform::IpProtocol::ipv6, Families::reported },
        { platform::IpProtocol::ipv4, Families::other },
        { platform::IpProtocol::ipv6, Families::other },
        { platform::IpProtocol::any, Families::reported },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            testing::Message() << "protocol " << int(c.protocol) << ", other " << (c.families == Families::other));
        std::mutex mutex;
        std::optional<platform::ResolvedService> resolved;
        std::string failure;
        auto strand = boost::asio::make_strand(rt.general());
        auto service = seen;
        service.protocol = c.protocol;
        // The coroutine lambda must outlive its task: the frame reads its captures through it.
        auto body = [&]() -> boost::asio::awaitable<void> {
            auto found = co_await resolver.resolve(service, c.families);
            std::lock_guard lock(mutex);
            resolved = found;
        };
        // The completion handler receives the coroutine's exception. It stores the message so that
        // the ASSERT below can show why resolution failed.
        auto task = platform::spawnTask(strand, body(), [&](std::exception_ptr e) {
            std::lock_guard lock(mutex);
            try {
                if (e)
                    std::rethrow_exception(e);
            } catch (const std::exception& x) {
                failure = x.what();
            }
        });
        // ASSERT, because after a timeout the task could still write resolved and failure while
        // they are being read.
        ASSERT_TRUE(rt.runUntil([&] { return task.isFinished(); }, 15s));
        ASSERT_TRUE(resolved) << failure;
        EXPECT_EQ(resolved->hostName, TestNetwork::deviceHostName());
        EXPECT_EQ(resolved->port, 50127);
        // Exactly one address is expected per lookup, whichever family is asked for.
        ASSERT_EQ(resolved->addresses.size(), 1u);
        const auto address = resolved->addresses.front();
        // With any protocol, the family is left unchecked.
        if (c.protocol != platform::IpProtocol::any) {
            // Worked cases: ipv6 with reported gives true == true, so v6; ipv4 with other gives
            // false == false, so v6; ipv6 with other gives true == false, so v4; ipv4 with
            // reported gives v4.
            EXPECT_EQ(
                address.is_v6(), (c.protocol == platform::IpProtocol::ipv6) == (c.families == Families::reported));
        }
        if (address.is_v4()) {
            EXPECT_EQ(address.to_string(), TestNetwork::deviceAddress());
        }
        // A link-local IPv6 address is only usable with its interface, so the resolver must fill
        // in the scope id.
        if (address.is_v6() && address.to_v6().is_link_local()) {
            EXPECT_NE(address.to_v6().scope_id(), 0u) << "a link-local address names its interface";
        }
    }
}

TEST_F(AvahiBrowsing, ResolveOfMissingServiceEndsWhenCancelled)
{
    testsupport::TestRuntime rt;
    platform::AvahiDnsSdResolver resolver(loop);
    bool ended = false;
    std::exception_ptr error;
    auto strand = boost::asio::make_strand(rt.general());
    auto body = [&]() -> boost::asio::awaitable<void> {
        // A fresh unique name that nobody publishes, so the daemon never answers this lookup.
        platform::ServiceEndpoint service { uniqueName("Nobody"), "_oca._tcp.", "", "" };
        co_await resolver.resolve(service, platform::LookupFamilies::reported);
    };
    auto task = platform::spawnTask(strand, body(), [&](std::exception_ptr e) {
        // The completion posts to the main executor. That way ended and error are written on the
        // thread that runs runFor and runUntil, which is also the thread that reads them.
        boost::asio::post(rt.main(), [&, e] {
            error = e;
            ended = true;
        });
    });
    // After 300 ms the lookup is still pending; only the cancel below can end it.
    rt.runFor(300ms);
    EXPECT_FALSE(ended);
    task.cancel();
    ASSERT_TRUE(rt.runUntil([&] { return ended; }, 2s));
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        // Cancellation ends the resolve with operation_aborted, not with any daemon error.
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
}

// Last in this file: it stops and restarts the host's daemon, as a package upgrade does.
// The browser waits for the new daemon with the old results, then takes what the new daemon
// has: the instance withdrawn meanwhile is removed, one published after is added, and the one
// that stayed is left alone.
TEST_F(AvahiBrowsing, LostDaemonIsWaitedOutAndTheNewDaemonsResultsReplaceTheOld)
{
    DevicePublisher publisher;
    const auto kept = uniqueName("Kept");
    const auto leaving = uniqueName("Leaving");
    const auto arriving = uniqueName("Arriving");
    // The same port is used for all three instances; only their names tell them apart.
    publisher.publish(kept, "_oca._tcp", 50128, { "model=QYRA-8" });
    publisher.publish(leaving, "_oca._tcp", 50128, { "model=QYRA-8" });
    Recorder recorder;
    auto browser = startBrowser(recorder);
    // Waits for ready and for both instances to be listed once each, so the state and results
    // recorded before the daemon stops are known.
    ASSERT_TRUE(recorder.waitFor([&](const Recorder& r) {
        return r.hasState(BrowserState::Kind::ready) && r.lastResultCount(kept) == 1 && r.lastResultCount(leaving) == 1;
    }));
    // A lookup the daemon took on and never answers ends with the daemon, not at its caller's
    // bound; one asked of no daemon ends at once.
    testsupport::TestRuntime rt;
    platform::AvahiDnsSdResolver resolver(loop);
    struct Outcome {
        bool ended = false;
        std::string error;
    };
    auto strand = boost::asio::make_strand(rt.general());
    // The coroutine lambda must outlive its tasks: the frame reads its captures through it.
    const auto body = [&]() -> boost::asio::awaitable<void> {
        platform::ServiceEndpoint service { uniqueName("Nobody"), "_oca._tcp.", "", "" };
        co_await resolver.resolve(service, platform::LookupFamilies::reported);
    };
    // Starts a resolve of an unpublished name. The completion turns any exception into its
    // message, or "no error" when there is none, and posts the result to main. outcome is held by
    // reference, so it must outlive the task.
    const auto lookUp = [&](Outcome& outcome) {
        return platform::spawnTask(strand, body(), [&](std::exception_ptr e) {
            std::string text = "no error";
            try {
                if (e)
                    std::rethrow_exception(e);
            } catch (const std::exception& x) {
                text = x.what();
            }
            boost::asio::post(rt.main(), [&outcome, text] {
                outcome.error = text;
                outcome.ended = true;
            });
        });
    };
    Outcome pending;
    auto pendingTask = lookUp(pending);
    rt.runFor(300ms);
    // Still pending after 300 ms, so the daemon has taken the lookup on.
    EXPECT_FALSE(pending.ended);

    // Stopping the daemon ends the pending lookup with a connection failure within 5 s. A lookup
    // started afterwards fails at once because no daemon is running.
    TestNetwork::stopHostAvahi();
    ASSERT_TRUE(rt.runUntil([&] { return pending.ended; }, 5s));
    EXPECT_EQ(pending.error, "Daemon connection failed");
    Outcome refused;
    auto refusedTask = lookUp(refused);
    ASSERT_TRUE(rt.runUntil([&] { return refused.ended; }, 5s));
    EXPECT_EQ(refused.error, "Daemon not running");
    // The first browser reaches a second state after the daemon goes. Only then is leaving
    // withdrawn from the device side, while the host has no daemon to hear it.
    ASSERT_TRUE(recorder.waitFor([](const Recorder& r) { return r.stateCount() >= 2; }));
    publisher.withdraw(leaving);

    // A browser started now waits for a daemon as well.
    Recorder whileDown;
    auto early = startBrowser(whileDown);
    // A browser started with no daemon goes straight to waiting, and its error says that no daemon
    // is running.
    ASSERT_TRUE(whileDown.waitFor([](const Recorder& r) { return r.hasState(BrowserState::Kind::waiting); }));
    EXPECT_EQ(whileDown.states().front().errorDescription, "Daemon not running");
    const auto outOfWaiting = [](const Recorder& r) { return !r.lastStateIs(BrowserState::Kind::waiting); };
    // Neither browser leaves waiting while the daemon is down. The 10 ms wait only checks the
    // first browser's current state.
    EXPECT_FALSE(whileDown.waitFor(outOfWaiting, 500ms));
    EXPECT_FALSE(recorder.waitFor(outOfWaiting, 10ms));
    const auto lostStates = recorder.states();
    ASSERT_EQ(lostStates.size(), 2u);
    EXPECT_EQ(lostStates[1].kind, BrowserState::Kind::waiting);
    EXPECT_EQ(lostStates[1].errorDescription, "Daemon connection failed");
    // Old results are kept while waiting: the withdrawn instance has not been removed.
    EXPECT_TRUE(recorder.changesOf(leaving, BrowseChange::Kind::removed).empty())
        << "no daemon has said yet that it left";

    // After the restart the first browser reaches its third state. Publishing arriving afterwards
    // makes sure it is seen by the new daemon.
    TestNetwork::startHostAvahi();
    ASSERT_TRUE(recorder.waitFor([](const Recorder& r) { return r.stateCount() >= 3; }));
    publisher.publish(arriving, "_oca._tcp", 50128, { "model=QYRA-8" });
    ASSERT_TRUE(recorder.waitFor([&](const Recorder& r) {
        return !r.changesOf(arriving, BrowseChange::Kind::added).empty()
            && !r.changesOf(leaving, BrowseChange::Kind::removed).empty();
    }));
    // The browser started while the daemon was down must also become ready and see the new
    // instance.
    EXPECT_TRUE(whileDown.waitFor([&](const Recorder& r) {
        return r.hasState(BrowserState::Kind::ready) && !r.changesOf(arriving, BrowseChange::Kind::added).empty();
    }));

    const auto states = recorder.states();
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[2].kind, BrowserState::Kind::ready);
    // The leaving one is removed once the new daemon has told what it had at its start.
    const auto deliveries = recorder.deliveries();
    // The number of result deliveries that had arrived when the browser became ready again.
    const auto readyAgainAt = recorder.deliveriesAtState()[2];
    // Starts at deliveries.size(), so if no removal is found, the EXPECT_LT below fails.
    std::size_t removedIn = deliveries.size();
    // Keeps the index of the last delivery that removes leaving; the size check further down shows
    // there is only one.
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
        if (!named({ deliveries[i] }, leaving, BrowseChange::Kind::removed).empty())
            removedIn = i;
    }
    EXPECT_LT(removedIn, readyAgainAt) << "the instance left was still listed when the new daemon was ready";
    // The removal came after the daemon was lost (state 1) and before ready (state 2).
    EXPECT_GE(removedIn, recorder.deliveriesAtState()[1]);
    EXPECT_EQ(named(deliveries, leaving, BrowseChange::Kind::removed).size(), 1u);
    // kept has no removal and only one add, so the browser kept its old result across the restart
    // instead of removing and re-adding it.
    EXPECT_TRUE(named(deliveries, kept, BrowseChange::Kind::removed).empty()) << "the instance that stayed went";
    EXPECT_EQ(named(deliveries, kept, BrowseChange::Kind::added).size(), 1u);
    EXPECT_EQ(named(deliveries, arriving, BrowseChange::Kind::added).size(), 1u);
    std::vector<std::string> listed;
    for (const auto& result : deliveries.back().results)
        listed.push_back(result.endpoint.asService()->name);
    // Sorted, because the order of the result list is not part of what is compared.
    std::sort(listed.begin(), listed.end());
    auto expected = std::vector { kept, arriving };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    // Waiting without a daemon must not end up as failed for the browser started during the
    // outage.
    EXPECT_FALSE(whileDown.hasState(BrowserState::Kind::failed));
}

} // namespace
