#include "support/TestRuntime.h"

#include <gtest/gtest.h>

#include <thread>

TEST(Logger, TextFromTheNetworkCannotBreakALine)
{
    struct Case {
        std::string text, written;
    };
    const Case cases[] = {
        { "✅ OCA device name: Stage-Left", "✅ OCA device name: Stage-Left" },
        { "❌ File not found: a\nforged line", "❌ File not found: a\\nforged line" },
        { std::string("x\r\t\x1b[2J\x7f", 8), "x\\r\\t\\x1b[2J\\x7f" },
        { std::string("nul\0end", 7), "nul\\x00end" },
    };
    testsupport::CapturingLogger log;
    for (const auto& c : cases)
        log.line(c.text);
    ASSERT_EQ(log.lines().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(log.lines()[i], cases[i].written);
}

TEST(Logger, LinesOfManyThreadsStayWhole)
{
    testsupport::CapturingLogger log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                log.line("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(log.lines().size(), 800u);
    for (const auto& l : log.lines())
        EXPECT_EQ(l.rfind("thread ", 0), 0u) << l;
}
