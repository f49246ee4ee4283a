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

// Characters past ASCII that reorder or break what a terminal or an editor shows, and bytes
// that are not UTF-8 at all, are escaped; every other character passes unchanged.
TEST(Logger, HostileUnicodeIsEscapedAndOrdinaryTextPasses)
{
    struct Case {
        std::string text, written;
    };
    const Case cases[] = {
        // Ordinary non-ASCII text, emoji and the markers of the log lines themselves.
        { "Café Amp 🔌 ✅ 名前 ❌", "Café Amp 🔌 ✅ 名前 ❌" },
        { "\u00a0no-break \u00a0and \u00ff\u0100", "\u00a0no-break \u00a0and \u00ff\u0100" },
        { "\u200d\u200e zero-width joiner, LRM", "\u200d\u200e zero-width joiner, LRM" },
        // C1 controls: the first, CSI, the last.
        { "a\u0080b", "a\\u0080b" },
        { "\u009b2J cleared", "\\u009b2J cleared" },
        { "x\u0085y\u009f", "x\\u0085y\\u009f" },
        // Line and paragraph separators.
        { "line\u2028forged\u2029", "line\\u2028forged\\u2029" },
        // Bidirectional embeddings, overrides and isolates, each end of both ranges.
        { "\u202ageníus\u202c", "\\u202ageníus\\u202c" },
        { "evil\u202etxt.exe", "evil\\u202etxt.exe" },
        { "\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069" },
        // Neighbours of the ranges stay.
        { "\u2027\u202f\u2065\u206a", "\u2027\u202f\u2065\u206a" },
        // Not UTF-8: lone C1 and continuation bytes, a truncated sequence, an overlong form,
        // an encoded surrogate, a code point past U+10FFFF: each byte escaped, the rest kept.
        { "raw \x9b"
          "2J",
            "raw \\x9b2J" },
        { "\x80\xbf ok", "\\x80\\xbf ok" },
        { "cut \xe2\x82", "cut \\xe2\\x82" },
        { "\xc0\xaf/etc", "\\xc0\\xaf/etc" },
        { "\xed\xa0\x80", "\\xed\\xa0\\x80" },
        { "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80" },
        { "Latin-1 caf\xe9!", "Latin-1 caf\\xe9!" },
        { "\xe2\x80\xae\xff", "\\u202e\\xff" },
    };
    testsupport::CapturingLogger log;
    for (const auto& c : cases)
        log.line(c.text);
    ASSERT_EQ(log.lines().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(log.lines()[i], cases[i].written) << "case " << i;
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
