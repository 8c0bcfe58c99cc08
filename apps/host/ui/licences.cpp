/*
 * Turns a hard-wrapped licence text into paragraphs and shows them in a window.
 * LicencesWindow::show() reads the resource and hands the bytes to licenceParagraphs(), which has
 * unwrapped() join the broken lines and then splits the result at blank lines; LicencesView lays
 * the pieces out as one document. The window deletes itself on close and the QPointer to it turns
 * null, which is how show() knows whether to build a window or bring the present one forward.
 */
#include "apps/host/ui/licences.hpp"

#include <QCloseEvent>
#include <QFile>
#include <QScrollBar>
#include <QTextBlockFormat>
#include <QTextBoundaryFinder>
#include <QTextBrowser>
#include <QTextCursor>
#include <QVBoxLayout>

#include "apps/host/ui/controls.hpp"
#include "apps/host/ui/glyphs.hpp"
#include "apps/host/ui/theme.hpp"

namespace velmor::hostui {

namespace LicenceWrapping {

namespace {

// Counts grapheme clusters, not QChars, so a letter with a combining accent counts once. The
// finder returns -1 past the end, which stops the loop; an empty text gives 0.
int characters(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0) ++count;
    return count;
}

// Covers tabs and Unicode space separators, but not '\r': licenceParagraphs() has to turn CRLF
// into LF first, or a blank line would count as text.
bool isBlank(QChar c) {
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QString trimmed(const QString& line) {
    int start = 0;
    int end = line.size();
    while (start < end && isBlank(line[start])) ++start;
    while (end > start && isBlank(line[end - 1])) --end;
    return line.mid(start, end - start);
}

// From 25 characters on, so a rule of 24 is left as it is. The length check also keeps out the
// empty line, which the loop alone would accept.
bool isRule(const QString& text) {
    if (characters(text) < 25) return false;
    for (QChar c : text) {
        if (c != QLatin1Char('-') && c != QLatin1Char('=') && c != QLatin1Char('_') && c != QLatin1Char('*'))
            return false;
    }
    return true;
}

}  // namespace

QString unwrapped(const QString& text) {
    const QStringList lines = text.split(QLatin1Char('\n'));
    QStringList out;
    bool continues = false;
    for (const QString& line : lines) {
        QString cut = trimmed(line);
        if (isRule(cut)) cut = cut.left(24);  // rules are ASCII: one character, one code unit
        const bool isItem = cut.startsWith(QLatin1Char('*')) || cut.startsWith(QLatin1Char('-')) ||
                            cut.startsWith(QLatin1Char('('));
        const bool isEmpty = cut.isEmpty();
        if (continues && !isItem && !isEmpty && !out.isEmpty()) {
            out.last() += QLatin1Char(' ') + cut;
        } else {
            out.append(cut);
        }
        // Decides whether the next line may join this one. The length is that of the raw line,
        // indentation included: after a line of 72 characters the next one is joined, after one of
        // 59 it is not. An empty line sets this to false and stays an entry of its own, so join()
        // leaves the "\n\n" that licenceParagraphs() splits on.
        continues = !isEmpty && !cut.endsWith(QLatin1Char(':')) && characters(line) >= 60;
    }
    return out.join(QLatin1Char('\n'));
}

}  // namespace LicenceWrapping

QStringList licenceParagraphs(const std::optional<QByteArray>& text) {
    if (!text) return {QStringLiteral("The licence text is missing from this build.")};
    QString whole = QString::fromUtf8(*text);
    whole.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const QString flowed = LicenceWrapping::unwrapped(whole);
    QStringList paragraphs;
    for (const QString& piece : flowed.split(QStringLiteral("\n\n"))) {
        // Three blank lines in a row leave an empty piece here. A text that is present but empty
        // gives an empty list, not the fallback.
        if (!piece.isEmpty()) paragraphs.append(piece);
    }
    return paragraphs;
}

LicencesView::LicencesView(QStringList paragraphs, QWidget* parent)
    : QWidget(parent), paragraphs_(std::move(paragraphs)) {
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::surface);
    setPalette(palette);
    // 440 x 560 when the screen has room; a shorter screen gets a shorter window whose text scrolls.
    setMinimumSize(440, 240);

    auto* stack = makeStack(this, 14);
    stack->setContentsMargins(0, 32, 0, 0);
    auto* heading = makeLabel(QStringLiteral("Licences"), Theme::title(), Theme::text);
    heading->setContentsMargins(18, 0, 18, 0);
    heading->setAccessibleName(QStringLiteral("Licences"));
    stack->addWidget(heading);

    // One document, one block per paragraph: selectable, wrapping, and quick for a long text.
    auto* text = new QTextBrowser;
    text->setFrameShape(QFrame::NoFrame);
    text->setOpenLinks(false);
    // Monospaced, so that the columns and lists of the licence files keep their shape.
    QFont font = Theme::address();
    font.setPixelSize(Theme::caption().pixelSize());
    text->setFont(font);
    // Breaks inside a word that is wider than the line, since there is no horizontal scroll bar to
    // reach the rest.
    text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    themeScrollBar(text->verticalScrollBar());
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QPalette textPalette = text->palette();
    textPalette.setColor(QPalette::Base, Theme::surface);
    textPalette.setColor(QPalette::Text, Theme::textSoft);
    text->setPalette(textPalette);
    text->document()->setDocumentMargin(0);
    QTextCursor cursor(text->document());
    QTextBlockFormat block;
    block.setBottomMargin(10);
    for (int i = 0; i < paragraphs_.size(); ++i) {
        // A new document already holds one empty block; insertBlock() for the first paragraph
        // would leave it blank at the top.
        if (i == 0) {
            cursor.setBlockFormat(block);
        } else {
            cursor.insertBlock(block);
        }
        // The lines a paragraph keeps stay lines of one block, not paragraphs of their own.
        cursor.insertText(QString(paragraphs_[i]).replace(QLatin1Char('\n'), QChar::LineSeparator));
    }
    text->moveCursor(QTextCursor::Start);
    auto* frame = new QWidget;
    auto* frameStack = makeStack(frame, 0);
    frameStack->setContentsMargins(18, 0, 18, 18);
    frameStack->addWidget(text);
    stack->addWidget(frame, 1);
}

namespace {

std::optional<QByteArray> readResource(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

}  // namespace

LicencesWindow::LicencesWindow(QString resourcePath) : resourcePath_(std::move(resourcePath)) {}

// The window has no parent to delete it. After a close has deleted it, the pointer is null and
// this does nothing.
LicencesWindow::~LicencesWindow() {
    delete window_.data();
}

void LicencesWindow::show() {
    if (!window_) {
        auto* view = new LicencesView(licenceParagraphs(readResource(resourcePath_)));
        view->setAttribute(Qt::WA_DeleteOnClose);
        view->setWindowTitle(QStringLiteral("Licences"));
        view->setWindowIcon(velmorIcon());
        view->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                             Qt::WindowMaximizeButtonHint);
        view->resize(440, 560);
        addCloseKeys(view);
        window_ = view;
        bringToFront(view, true);
        return;
    }
    bringToFront(window_, false);
}

}  // namespace velmor::hostui
