#include "platform/runtime/CharacterClasses.h"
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
        // The zero-width joiner is escaped even where it builds an emoji sequence.
        { "\u200d zero-width joiner 👩\u200d💻", "\\u200d zero-width joiner 👩\\u200d💻" },
        // Invisible marks that reorder or hide: LRM, RLM, ALM, zero-width space, BOM.
        { "a\u200eb\u200fc\u061cd", "a\\u200eb\\u200fc\\u061cd" },
        { "Amp\u200b\ufeff", "Amp\\u200b\\ufeff" },
        { "\u200a\u200c\u200d\u2010\u061b\u061d\ufefe\ufeff", "\u200a\\u200c\\u200d\u2010\u061b\u061d\ufefe\\ufeff" },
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
        // Neighbours of the ranges: visible ones stay, a reserved invisible one and a format
        // character do not.
        { "\u2027\u202f\u2065\u206a", "\u2027\u202f\\u2065\\u206a" },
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

// Every character that is drawn as nothing is escaped, whatever its block, so nothing can
// ride along unseen in a line; and a character keeps only so many combining marks, so a name
// cannot paint over the lines around it. The emoji that begin the log lines stay as they are.
TEST(Logger, InvisibleCharactersAndPiledMarksAreEscaped)
{
    const auto marks = [](std::size_t n, std::string_view mark = "\u0301") {
        std::string text;
        for (std::size_t i = 0; i < n; ++i)
            text += mark;
        return text;
    };
    const auto escapes = [](std::size_t n, std::string_view escape = "\\u0301") {
        std::string text;
        for (std::size_t i = 0; i < n; ++i)
            text += escape;
        return text;
    };
    const std::size_t bound = platform::maximumMarksPerCharacter;
    struct Case {
        const char* what;
        std::string text, written;
    };
    const Case cases[] = {
        { "joiners", "Amp\u200dRack\u2060", "Amp\\u200dRack\\u2060" },
        { "tag characters, each end of the block", "Amp\U000E0000\U000E0001\U000E0041\U000E007F",
            "Amp\\U000e0000\\U000e0001\\U000e0041\\U000e007f" },
        { "a flag built of tags", "🏴\U000E0067\U000E0062\U000E007F", "🏴\\U000e0067\\U000e0062\\U000e007f" },
        { "format characters of other blocks", "\u00ad\u180e\u0600\ufff9\U0001D173\U0001BCA0",
            "\\u00ad\\u180e\\u0600\\ufff9\\U0001d173\\U0001bca0" },
        { "default-ignorable letters and marks", "\u034f\u115f\u3164\uffa0\u17b4",
            "\\u034f\\u115f\\u3164\\uffa0\\u17b4" },
        { "reserved invisible code points", "\ufff0\U000E0FFF", "\\ufff0\\U000e0fff" },
        // One presentation selector after an emoji chooses how it is drawn: it stays.
        { "the log's own markers", "⚠️ Probe 🗑️ Cleared ☺\ufe0e 1\ufe0f\u20e3",
            "⚠️ Probe 🗑️ Cleared ☺\ufe0e 1\ufe0f\u20e3" },
        { "a second selector", "⚠\ufe0f\ufe0f", "⚠\ufe0f\\ufe0f" },
        { "a selector after no emoji", "a\ufe0f\u200b\ufe0f", "a\\ufe0f\\u200b\\ufe0f" },
        { "other selectors, which can carry hidden bytes", "😀\ufe00\U000E0100\U000E01EF 葛\U000E0100",
            "😀\\ufe00\\U000e0100\\U000e01ef 葛\\U000e0100" },
        // Marks: real words keep theirs; the bound counts per character.
        { "marks of real scripts", "Ti\u1EBFng Vi\u1EC7t \u05E9\u05C1\u05B8 हिन्दी",
            "Ti\u1EBFng Vi\u1EC7t \u05E9\u05C1\u05B8 हिन्दी" },
        { "the bound on two characters", "a" + marks(bound) + "b" + marks(bound),
            "a" + marks(bound) + "b" + marks(bound) },
        { "one mark over", "a" + marks(bound + 1) + "b", "a" + marks(bound) + escapes(1) + "b" },
        { "two hundred marks", "/a" + marks(200) + ".txt", "/a" + marks(bound) + escapes(200 - bound) + ".txt" },
        { "enclosing marks", "x" + marks(bound + 2, "\u20dd"), "x" + marks(bound, "\u20dd") + escapes(2, "\\u20dd") },
        { "marks at the start", marks(bound + 1), marks(bound) + escapes(1) },
        // An escape is drawn in letters of its own: the marks after it sit on those.
        { "marks after an escape", "a" + marks(bound) + "\u200b" + marks(bound),
            "a" + marks(bound) + "\\u200b" + marks(bound) },
        { "marks after a byte that is not UTF-8", "a" + marks(bound) + "\xff" + marks(bound),
            "a" + marks(bound) + "\\xff" + marks(bound) },
    };
    testsupport::CapturingLogger log;
    for (const auto& c : cases)
        log.line(c.text);
    ASSERT_EQ(log.lines().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(log.lines()[i], cases[i].written) << cases[i].what;
}

// What a peer sends is quoted up to a bound, with a mark that says how much was left out;
// a cut never splits a character. A line is bounded whatever its parts.
TEST(Logger, PeerTextAndLinesAreCutWithAVisibleMark)
{
    struct Case {
        std::string text;
        std::size_t limit;
        std::string cut;
    };
    const Case cases[] = {
        { "Stage-Left", 10, "Stage-Left" },
        { "Stage-Left", 5, "Stage…[+5 bytes]" },
        { "", 0, "" },
        // "é" is two bytes, "🔌" four: the cut goes back to the character's start.
        { "caféx", 4, "caf…[+3 bytes]" },
        { "ab🔌cd", 5, "ab…[+6 bytes]" },
        { "ab🔌cd", 6, "ab🔌…[+2 bytes]" },
        // Not UTF-8 where it is cut: the bytes are kept as they are (escaped when written).
        { "ab\x80\x80\x80\x80\x80", 4, "ab\x80\x80…[+3 bytes]" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::peerText(c.text, c.limit), c.cut) << c.text << " at " << c.limit;

    // The default bound, as a log line shows it.
    const std::string path(16 * 1024, 'p');
    EXPECT_EQ(platform::peerText(path), std::string(platform::peerTextLimit, 'p') + "…[+16128 bytes]");

    // A line longer than the bound, with controls in the kept part: cut, then escaped.
    testsupport::CapturingLogger log;
    log.line("❌ " + std::string(64 * 1024, '\n'));
    ASSERT_EQ(log.lines().size(), 1u);
    const auto line = log.lines().front();
    EXPECT_LE(line.size(), 2 * platform::lineLimit + 32);
    EXPECT_TRUE(line.starts_with("❌ \\n\\n")) << line.substr(0, 32);
    EXPECT_TRUE(line.ends_with(" bytes]")) << line.substr(line.size() - 32);
    EXPECT_EQ(line.find('\n'), std::string::npos);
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
