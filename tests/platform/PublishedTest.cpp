/*
 * Tests platform::Published, which holds a value and emits the willChange signal it is given
 * before every write, whether through mutate or set, and not on get or operator->. snapshot hands
 * out a shared pointer to a constant value. The pointer stays the same while no write happens, and
 * after a write the old one keeps the old value. An observer connected to willChange therefore
 * reads, through either accessor, the value as it stood before the write.
 */
#include "platform/runtime/Published.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

TEST(Published, AnnouncesEveryWriteBeforeItIsMadeAndNoRead)
{
    sigc::signal<void()> willChange;
    platform::Published<std::map<std::string, int>> table(willChange);
    std::vector<std::size_t> sizesSeen;
    // The observer records the size at each signal: 0 before the first insert, 1 before the no-op
    // erase, and 1 before set clears the table.
    willChange.connect([&] { sizesSeen.push_back(table->size()); });

    table.mutate([](auto& m) { m["a"] = 1; });
    table.mutate([](auto& m) { m.erase("absent"); }); // changes nothing, still a write
    table.set({});
    (void)table.get();
    (void)table->count("a");

    // Each observer saw the value from before the write.
    EXPECT_EQ(sizesSeen, (std::vector<std::size_t> { 0, 1, 1 }));
    EXPECT_TRUE(table->empty());
}

TEST(Published, ASnapshotKeepsItsValueThroughLaterWrites)
{
    using Table = std::map<std::string, int>;
    struct Case {
        const char* what;
        void (*write)(platform::Published<Table>&);
        Table after;
    };
    const std::vector<Case> cases = {
        { "insert", [](auto& t) { t.mutate([](auto& m) { m["b"] = 2; }); }, { { "a", 1 }, { "b", 2 } } },
        { "erase", [](auto& t) { t.mutate([](auto& m) { m.erase("a"); }); }, {} },
        { "set",
            [](auto& t) {
                t.set({ { "c", 3 } });
            },
            { { "c", 3 } } },
        { "two writes",
            [](auto& t) {
                t.mutate([](auto& m) { m["b"] = 2; });
                t.mutate([](auto& m) { m["a"] = 9; });
            },
            { { "a", 9 }, { "b", 2 } } },
    };
    for (const auto& c : cases) {
        sigc::signal<void()> willChange;
        platform::Published<Table> table(willChange, { { "a", 1 } });
        auto before = table.snapshot();
        // EXPECT_EQ on shared pointers compares the pointers themselves, so this checks that a
        // snapshot is reused until a write.
        EXPECT_EQ(table.snapshot(), before) << c.what << ": no write, same snapshot";
        c.write(table);
        EXPECT_EQ(*before, (Table { { "a", 1 } })) << c.what;
        EXPECT_EQ(table.get(), c.after) << c.what;
        EXPECT_EQ(*table.snapshot(), c.after) << c.what;
    }
}

TEST(Published, ASnapshotTakenByAnObserverShowsTheValueBeforeTheWrite)
{
    sigc::signal<void()> willChange;
    platform::Published<std::map<std::string, int>> table(willChange);
    std::vector<std::shared_ptr<const std::map<std::string, int>>> seen;
    willChange.connect([&] { seen.push_back(table.snapshot()); });
    table.mutate([](auto& m) { m["a"] = 1; });
    table.mutate([](auto& m) { m["b"] = 2; });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0]->empty());
    EXPECT_EQ(seen[1]->size(), 1u);
    EXPECT_EQ(table->size(), 2u);
}
