#include "platform/Published.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

TEST(Published, AnnouncesEveryWriteBeforeItIsMadeAndNoRead)
{
    sigc::signal<void()> willChange;
    platform::Published<std::map<std::string, int>> table(willChange);
    std::vector<std::size_t> sizesSeen;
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
