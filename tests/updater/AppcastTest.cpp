/*
 * Checks the updater's version ordering and its reading of an RSS update feed through
 * compareVersions and newestAppcastItem, two plain functions that share no state. The version
 * cases require numeric, not textual, comparison of parts, pre-release letters ranking below their
 * release, and digit runs too long for a 64-bit integer. The feed cases wrap item markup with
 * feed(), then check which item wins, which fields are read from attributes or from elements under
 * any prefix, which links are dropped, and that oversized fields or unusable documents raise
 * UpdateError.
 */
#include "updater/Appcast.h"
#include "updater/UpdateError.h"

#include <gtest/gtest.h>

using updater::compareVersions;
using updater::newestAppcastItem;

namespace {

// One ordered pair; the loop checks it both ways, so the comparison must give opposite signs, not
// merely a negative result for one argument order.
struct VersionOrder {
    const char* older;
    const char* newer;
};

TEST(VersionComparison, OrdersVersionsAsReleasesAre)
{
    // '1.9' before '1.10' and '2' before '10' rule out string comparison; '1.0b1' before '1.0'
    // puts a pre-release under its release; the last pair lies above 2^64, so parts cannot be read
    // into a fixed-width integer.
    const VersionOrder cases[] = {
        { "1.0", "1.0.1" },
        { "1.0.0", "1.0.1" },
        { "1.9", "1.10" },
        { "1.0b1", "1.0" },
        { "1.0b1", "1.0b2" },
        { "1.0a9", "1.0b1" },
        { "2", "10" },
        { "1.0", "1.1b1" },
        { "99999999999999999999", "100000000000000000000" },
    };
    for (const auto& c : cases) {
        EXPECT_LT(compareVersions(c.older, c.newer), 0) << c.older << " < " << c.newer;
        EXPECT_GT(compareVersions(c.newer, c.older), 0) << c.newer << " > " << c.older;
    }
}

TEST(VersionComparison, EqualVersions)
{
    EXPECT_EQ(compareVersions("1.0.0", "1.0.0"), 0);
    // A leading zero does not count, so the part 01 equals 1; two empty strings also compare equal
    // instead of failing.
    EXPECT_EQ(compareVersions("1.01", "1.1"), 0);
    EXPECT_EQ(compareVersions("", ""), 0);
}

// Binds the extra namespace to prefix, so a test can show the reader matches the namespace and not
// one fixed prefix.
std::string feed(const std::string& items, const std::string& prefix = "sparkle")
{
    return R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:)"
        + prefix + R"(="http://www.andymatuschak.org/xml-namespaces/sparkle">
<channel><title>Ostrilo Manager</title>)"
        + items + "</channel></rss>";
}

// The items are out of order with 1.10 in the middle, so the pick must come from version
// comparison, not feed position or string order; the winner's link, not its enclosure url, becomes
// downloadPage.
TEST(AppcastFeed, PicksTheHighestVersionWhereverItStands)
{
    auto item = newestAppcastItem(feed(R"(
        <item><title>1.2</title><link>https://example.test/1.2</link>
          <enclosure url="https://example.test/1.2.tar.gz" sparkle:version="1.2" sparkle:shortVersionString="1.2 beta"/></item>
        <item><title>1.10</title><link>https://example.test/1.10</link>
          <enclosure url="https://example.test/1.10.tar.gz" sparkle:version="1.10" sparkle:shortVersionString="1.10"/></item>
        <item><title>1.9</title><enclosure url="x" sparkle:version="1.9"/></item>)"));
    EXPECT_EQ(item.version, "1.10");
    EXPECT_EQ(item.displayVersion(), "1.10");
    EXPECT_EQ(item.downloadPage, "https://example.test/1.10");
}

// Version and short version come as child elements here, not enclosure attributes, and the spaces
// around ' 3.1 ' are trimmed.
TEST(AppcastFeed, ReadsVersionElementsAndAnyNamespacePrefix)
{
    auto item = newestAppcastItem(feed(R"(
        <item><su:version> 3.1 </su:version><su:shortVersionString>3.1.0</su:shortVersionString>
          <enclosure url="https://example.test/3.1.tar.gz"/></item>)",
        "su"));
    EXPECT_EQ(item.version, "3.1");
    EXPECT_EQ(item.shortVersion, "3.1.0");
    EXPECT_EQ(item.downloadPage, "https://example.test/3.1.tar.gz") << "the enclosure stands in for a missing link";
}

// The only item has version 2 and an empty enclosure url, so any refused link leaves downloadPage
// empty: other schemes, a space in the host, plain http, an override character and non-ASCII path
// letters.
TEST(AppcastFeed, DropsLinksThatAreNotSecureWebAddresses)
{
    for (const char* link : { "file:///etc/passwd", "javascript:alert(1)", "ostrilo://install", "https://a b/",
             "http://example.test/download", "https://example.test/\u202Eexe.pdf",
             "https://example.test/\u00e9t\u00e9" }) {
        auto item = newestAppcastItem(
            feed(std::string("<item><link>") + link + "</link><enclosure sparkle:version=\"2\" url=\"\"/></item>"));
        EXPECT_EQ(item.downloadPage, "") << link;
    }
}

// Fields a real feed never has are refused with the feed, whichever item holds them.
TEST(AppcastFeed, RefusesFieldsLongerThanARealFeeds)
{
    // One letter followed by 300000 combining accents, each two bytes in UTF-8, so about 600 KB
    // that shapes as a single character.
    const std::string marks = [] {
        std::string text = "a";
        for (int i = 0; i < 300000; ++i)
            text += "\u0301";
        return text;
    }();
    const std::string plain(900 * 1024, '9');
    // maximumLinkBytes of 'x' after the scheme and host, so the whole address exceeds the limit by
    // the length of that prefix.
    const std::string longLink = "https://example.test/" + std::string(updater::AppcastItem::maximumLinkBytes, 'x');
    // Put before each bad item so the feed still has a valid candidate; the refusal must come from
    // the bad field alone.
    const std::string fine = R"(<item><enclosure sparkle:version="2.0" url="https://example.test/2.0"/></item>)";
    const std::pair<std::string, std::string> cases[] = {
        { "combining marks", "<item><enclosure sparkle:version=\"" + marks + "\"/></item>" },
        { "plain text", "<item><enclosure sparkle:version=\"" + plain + "\"/></item>" },
        { "short version",
            "<item><sparkle:shortVersionString>" + plain
                + "</sparkle:shortVersionString><sparkle:version>3</sparkle:version></item>" },
        { "link", "<item><link>" + longLink + "</link><enclosure sparkle:version=\"3\"/></item>" },
        { "enclosure address", "<item><enclosure url=\"" + longLink + "\" sparkle:version=\"1.0\"/></item>" },
    };
    for (const auto& [what, item] : cases) {
        SCOPED_TRACE(what);
        try {
            newestAppcastItem(feed(fine + item));
            ADD_FAILURE() << "accepted";
        } catch (const updater::UpdateError& error) {
            // Only the start of the message is fixed; the field named after it differs per case.
            EXPECT_TRUE(std::string(error.what()).starts_with("The update feed has a ")) << error.what();
        }
    }
    // At the bounds, a feed is read as usual.
    const std::string version(updater::AppcastItem::maximumVersionBytes, '7');
    const std::string link = longLink.substr(0, updater::AppcastItem::maximumLinkBytes);
    auto item = newestAppcastItem(
        feed("<item><link>" + link + "</link><enclosure sparkle:version=\"" + version + "\"/></item>"));
    EXPECT_EQ(item.version, version);
    EXPECT_EQ(item.downloadPage, link);
}

TEST(AppcastFeed, RejectsWhatIsNoUsableFeed)
{
    // Each must throw: text that is not well-formed XML, nothing at all, a well-formed document
    // that is not RSS, and an RSS feed whose only item has no version.
    const char* broken[] = {
        "<rss><channel><item>", // not well-formed
        "", // empty
        "<html><body>Not found</body></html>", // some other document
        "<rss><channel><item><title>x</title></item></channel></rss>", // no version anywhere
    };
    for (const char* text : broken)
        EXPECT_THROW(newestAppcastItem(text), updater::UpdateError) << text;
}

} // namespace
