// The licence text's reflow and paragraphs, and the one licences window.
#include "apps/host/ui/licences.hpp"

#include <fstream>

#include <QFile>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>

#include <gtest/gtest.h>

#include "tests/apps/host/ui/popover/ui_test_support.hpp"

namespace velmor::hostui {
namespace {

// Checks how licence text is turned into paragraphs and how the one window that shows them
// behaves. The wrapping and paragraph tests pass small strings to LicenceWrapping::unwrapped and
// licenceParagraphs and compare the whole result. The window tests call testing::application()
// first, then either read the built-in resource, fill a LicencesView by hand, or let
// LicencesWindow read a path and inspect the view behind window().
QString repeat(char c, int n) {
    return QString(n, QLatin1Char(c));
}

TEST(LicenceWrappingTest, ReflowCases) {
    // 60 characters and 59 sit on either side of the limit: a line of 60 takes in the next line, a
    // line of 59 keeps its break.
    const QString sixty = repeat('a', 59) + QLatin1Char('.');
    const QString fiftyNine = repeat('a', 59);
    // 70 characters, long enough to be joined, so only the colon at the end can keep the next line
    // apart.
    const QString seventyColon = repeat('b', 69) + QLatin1Char(':');
    const QString seventy = repeat('c', 70);
    struct Case {
        QString in;
        QString out;
    };
    // Long lines still keep their break before a list item or a blank line. A line of 40 equals
    // signs is cut to 24, but 15 + 1 + 14 = 30 characters with a space inside stay whole.
    const Case cases[] = {
        {sixty + "\nfew words", sixty + " few words"},
        {fiftyNine + "\nfew words", fiftyNine + "\nfew words"},
        {seventyColon + "\nnext", seventyColon + "\nnext"},
        {seventy + "\n- item", seventy + "\n- item"},
        {seventy + "\n(a) item", seventy + "\n(a) item"},
        {seventy + "\n* item", seventy + "\n* item"},
        {repeat('=', 40), repeat('=', 24)},
        {"-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=", "-=-=-=-=-=-=-=-=-=-=-=-="},
        {repeat('=', 15) + " " + repeat('=', 14), repeat('=', 15) + " " + repeat('=', 14)},
        {"  \tpadded\t  ", "padded"},
        // Indentation counts towards the length test, and goes.
        {"    " + repeat('d', 56) + "\nnext", repeat('d', 56) + " next"},
        {seventy + "\n   \nnext", seventy + "\n\nnext"},
        {seventy + "\n" + seventy + "\nend", seventy + " " + seventy + " end"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LicenceWrapping::unwrapped(c.in).toStdString(), c.out.toStdString()) << c.in.toStdString();
    }
}

TEST(LicenceWrappingTest, LengthsCountCharactersNotBytes) {
    // 59 letters and one accented letter: 60 characters, 61 bytes in UTF-8, 60 code units.
    const QString line = repeat('e', 59) + QString::fromUtf8("\u00e9");
    EXPECT_EQ(LicenceWrapping::unwrapped(line + "\nnext").toStdString(), (line + " next").toStdString());
    // 58 letters and one flag (two code points, one character): 59 characters, stays two lines.
    const QString flag = repeat('e', 58) + QString::fromUtf8("\U0001F1E9\U0001F1EA");
    EXPECT_EQ(LicenceWrapping::unwrapped(flag + "\nnext").toStdString(), (flag + "\nnext").toStdString());
}

TEST(LicenceParagraphsTest, SplitsOnBlankLinesWithEitherLineEnding) {
    // Four newlines in a row are two breaks with nothing between them. The empty paragraph is
    // dropped, so three remain.
    const QByteArray unix = "First paragraph.\n\nSecond one.\n\n\n\nThird.";
    const QStringList expected = {"First paragraph.", "Second one.", "Third."};
    EXPECT_EQ(licenceParagraphs(unix), expected);
    QByteArray windows = unix;
    windows.replace("\n", "\r\n");
    EXPECT_EQ(licenceParagraphs(windows), expected);
    // An odd third newline is not part of the break and stays at the front of the next paragraph.
    EXPECT_EQ(licenceParagraphs(QByteArray("One\n\n\nTwo")), (QStringList{"One", "\nTwo"}));
    // Empty text gives an empty list, unlike a missing text, which gives the fallback sentence.
    EXPECT_TRUE(licenceParagraphs(QByteArray()).isEmpty());
}

TEST(LicenceParagraphsTest, MissingTextGivesTheFallback) {
    EXPECT_EQ(licenceParagraphs(std::nullopt), QStringList{"The licence text is missing from this build."});
}

TEST(LicencesWindowTest, BuiltInTextHoldsTheLibrariesAndTheFontLicence) {
    testing::application();
    QFile file(LicencesWindow::resource);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    for (const char* needle : {"SIL OPEN FONT LICENSE Version 1.1", "Space Grotesk", "OpenSSL", "Qt 6",
                               "FFmpeg", "libqrencode", "ngtcp2", "GnuTLS", "Opus"}) {
        EXPECT_TRUE(text.contains(QString::fromUtf8(needle))) << needle;
    }
}

TEST(LicencesWindowTest, TheLinesAParagraphKeepsStayInItsBlock) {
    testing::application();
    // Two newlines inside the first paragraph must become two line separators. A block for each
    // line would give four blocks instead of two.
    LicencesView view({"Files: *\nCopyright: 2016 The Qt Company Ltd.\nLicense: LGPL-3", "Second."});
    auto* text = view.findChild<QTextBrowser*>();
    ASSERT_NE(text, nullptr);
    // One block per paragraph; its lines break inside it, without the space between paragraphs.
    EXPECT_EQ(text->document()->blockCount(), 2);
    EXPECT_EQ(text->document()->firstBlock().text().count(QChar::LineSeparator), 2);
}

TEST(LicencesWindowTest, OneWindowWhileOpenAndAFreshReadAfterClosing) {
    testing::application();
    const std::string path = ::testing::TempDir() + "velmor-licences.txt";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // window reads it.
    std::ofstream(path) << "Alpha.\n\nBeta.";
    LicencesWindow licences(QString::fromStdString(path));
    licences.show();
    QWidget* first = licences.window();
    ASSERT_NE(first, nullptr);
    licences.show();
    EXPECT_EQ(licences.window(), first);
    EXPECT_EQ(first->windowTitle().toStdString(), "Licences");
    auto* view = dynamic_cast<LicencesView*>(first);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->paragraphs(), (QStringList{"Alpha.", "Beta."}));
    EXPECT_GE(first->width(), 440);
    EXPECT_GE(first->height(), 560);

    // Rewritten while the first window is still open: the second one can show Gamma only if show()
    // reads the file again.
    std::ofstream(path) << "Gamma.";
    first->close();
    // window() need not turn null inside close() itself, so events run until it does. Calling
    // show() earlier could still find the old window.
    ASSERT_TRUE(testing::waitFor([&] { return licences.window() == nullptr; }));
    licences.show();
    auto* second = dynamic_cast<LicencesView*>(licences.window());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->paragraphs(), QStringList{"Gamma."});
}

TEST(LicencesWindowTest, UnreadableResourceShowsTheFallback) {
    testing::application();
    // A path that cannot be opened ends in the same fallback paragraph as a missing text.
    LicencesWindow licences(QStringLiteral(":/velmor/no-such-file.txt"));
    licences.show();
    auto* view = dynamic_cast<LicencesView*>(licences.window());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->paragraphs(), QStringList{"The licence text is missing from this build."});
}

}  // namespace
}  // namespace velmor::hostui
