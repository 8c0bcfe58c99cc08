// The Check Setup window over a fake model, drawn offscreen.
#include "apps/host/ui/check_setup_window.hpp"

#include <gtest/gtest.h>
#include <QTextLayout>

#include "apps/host/ui/controls.hpp"
#include "apps/host/ui/glyphs.hpp"
#include "tests/apps/host/ui/popover/ui_test_support.hpp"

namespace velmor::hostui {
namespace {

using hostapp::SetupCheckItem;
using hostapp::SetupCheckResult;
namespace Words = hostapp::CheckSetupWords;

// This helper and the two after it copy a string view from the words constants into the owning
// string that the result is made from.
SetupCheckResult pass(std::string_view text) {
    return SetupCheckResult::pass(std::string(text));
}
SetupCheckResult problem(std::string_view text) {
    return SetupCheckResult::problem(std::string(text));
}
SetupCheckResult notChecked(std::string_view text) {
    return SetupCheckResult::notChecked(std::string(text));
}

// What a row's mark is.
std::string markOf(const SetupCheckRow* row) {
    // The kind of mark is told by its widget class. A null mark or a class not listed gives "?",
    // so the expectation fails with a readable value and nothing is dereferenced.
    const QWidget* mark = row->mark();
    if (dynamic_cast<const CheckGlyph*>(mark)) return "check";
    if (dynamic_cast<const AttentionGlyph*>(mark)) return "attention";
    if (dynamic_cast<const StatusDot*>(mark)) return "dot";
    if (dynamic_cast<const CheckingGlyph*>(mark)) return "checking";
    return "?";
}

// The sentence under a row's name, or "-" when it is hidden.
std::string lineOf(const SetupCheckRow* row) {
    // Visibility is asked first, because a hidden line can still hold its text.
    return testing::shown(row->line()) ? row->line()->text().toStdString() : "-";
}

// Tests fill in the model's values before calling make, and announce later changes with publish.
// The model is a member of the fixture, so it outlives the views the tests hold as locals.
class CheckSetupViewTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::application(); }
    // Reduced motion is a setting outside the view, and one test below turns it off. Setting it
    // again here keeps that from reaching the next test.
    void TearDown() override { setReduceMotion(true); }
    std::unique_ptr<CheckSetupView> make() {
        auto view = std::make_unique<CheckSetupView>(model);
        // Qt counts a child as visible only once its window is shown, so the view is shown and its
        // pending events are handled before a test looks at rows and sentences.
        view->show();
        testing::processEvents();
        return view;
    }
    testing::FakeModel model;
};

TEST_F(CheckSetupViewTest, FiveRowsInOrderEachWithTheMarkAndSentenceOfItsResult) {
    // With reach turned on, no sentence is held back in favour of the note, so the rows can be
    // compared with their full results.
    model.values.anywhereChoice = true;
    model.values.setupCheck.results = {
        {SetupCheckItem::service, pass(Words::servicePass)},
        {SetupCheckItem::network, problem(Words::networkProblem)},
        {SetupCheckItem::router, notChecked(Words::tryAgain)},
        {SetupCheckItem::sleep, pass(Words::awake)},
        // No entry for the shared folder: not run yet.
    };
    auto view = make();
    // Colour and weight follow the result: a pass is bold in the text colour, a problem is in the
    // text colour but not bold, and a row not checked or still checking is muted.
    struct Expected {
        SetupCheckItem item;
        const char* label;
        const char* mark;
        std::string line;
        QColor colour;
        bool strong;
    };
    // The network sentence is passed through SetupCheckRow::sentence because the row swaps the
    // hyphen in NAT-PMP for one that does not break. The shared folder has no result, so it is
    // expected to look like a running check with its limit of 8 seconds.
    const Expected rows[] = {
        {SetupCheckItem::service, "Service", "check", std::string(Words::servicePass), Theme::text, true},
        {SetupCheckItem::network, "Network", "attention",
         SetupCheckRow::sentence(problem(Words::networkProblem)).toStdString(), Theme::text, false},
        {SetupCheckItem::router, "Router", "dot", std::string(Words::tryAgain), Theme::textMuted, false},
        {SetupCheckItem::sleep, "Sleep", "check", std::string(Words::awake), Theme::text, true},
        {SetupCheckItem::iCloud, "Shared folder", "checking", "Checking (at most 8 seconds)", Theme::textMuted,
         false},
    };
    const auto shown = testing::childrenOf<SetupCheckRow>(view.get());
    // The loop below indexes shown by the position in rows, so a missing row has to end the test
    // here.
    ASSERT_EQ(shown.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& expected = rows[i];
        SCOPED_TRACE(expected.label);
        const auto* row = view->row(expected.item);
        // The same pointer from both lookups ties the place among the view's children to the item;
        // finding the row by item alone would not notice a wrong order.
        EXPECT_EQ(shown[i], row) << "rows run in the items' order";
        EXPECT_EQ(row->label()->text().toStdString(), expected.label);
        EXPECT_EQ(markOf(row), expected.mark);
        EXPECT_EQ(lineOf(row), expected.line);
        EXPECT_EQ(row->line()->palette().color(QPalette::WindowText), expected.colour);
        EXPECT_EQ(row->line()->font().bold(), expected.strong);
    }

    // A result that arrives replaces the mark and the sentence.
    model.values.setupCheck.results[SetupCheckItem::iCloud] = problem(Words::folderProblem);
    // The value is changed first and then announced, so the view finds the new result when it
    // hears of the property.
    model.publish(hostapp::Property::setupCheck);
    EXPECT_EQ(markOf(view->row(SetupCheckItem::iCloud)), "attention");
    EXPECT_EQ(lineOf(view->row(SetupCheckItem::iCloud)), Words::folderProblem);
    // The warning says what the folder is for, not only that it is missing.
    EXPECT_NE(lineOf(view->row(SetupCheckItem::iCloud)).find("where to reach this computer from away"),
              std::string::npos);
}

TEST_F(CheckSetupViewTest, WhileARunIsUnderWayEveryRowSaysTheLongestItMayTake) {
    model.values.anywhereChoice = true;
    model.checkRunning = true;
    // Each item gets an explicit checking result here, unlike the test above, where a missing
    // entry leads to the same mark.
    for (auto item : hostapp::allSetupCheckItems) model.values.setupCheck.results[item] = SetupCheckResult::checking();
    auto view = make();
    for (auto item : hostapp::allSetupCheckItems) {
        EXPECT_EQ(markOf(view->row(item)), "checking") << hostapp::name(item);
        // The expected words are built from the item's own limit, so a changed limit needs no edit
        // here.
        EXPECT_EQ(lineOf(view->row(item)), Words::checkingFor(hostapp::SetupCheck::limit(item))) << hostapp::name(item);
    }
    EXPECT_FALSE(view->button()->isEnabled());
}

TEST_F(CheckSetupViewTest, WithReachOffTheNoteShowsAndReachRowsThatOnlySayTurnItOnHideTheirSentence) {
    struct Case {
        const char* what;
        std::optional<bool> choice;
        bool note;
        // These follow the order of allSetupCheckItems, since the loop at the end collects the
        // sentences in that order; "-" stands for a hidden one.
        std::vector<std::string> lines;  // service, network, router, sleep, shared folder
    };
    const auto turnOn = std::string(Words::turnOn);
    const auto tryAgain = std::string(Words::tryAgain);
    const auto sleep = std::string(Words::awake);
    const auto folder = std::string(Words::folderPass);
    // An unanswered choice counts as off. In both cases service and network hide their turnOn
    // sentence, because the note already says it, while router keeps tryAgain, which the note does
    // not say. With reach on the note is gone, so the same two turnOn results appear in their
    // rows.
    const Case cases[] = {
        {"never answered", std::nullopt, true, {"-", "-", tryAgain, sleep, folder}},
        {"off", false, true, {"-", "-", tryAgain, sleep, folder}},
        {"on", true, false, {turnOn, turnOn, tryAgain, sleep, folder}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        model.values.anywhereChoice = c.choice;
        model.values.setupCheck.results = {
            {SetupCheckItem::service, notChecked(Words::turnOn)},
            {SetupCheckItem::network, notChecked(Words::turnOn)},
            {SetupCheckItem::router, notChecked(Words::tryAgain)},
            {SetupCheckItem::sleep, pass(Words::awake)},
            {SetupCheckItem::iCloud, pass(Words::folderPass)},
        };
        // A new view is built for each case, so it starts from the values just set and no publish
        // is needed.
        auto view = make();
        EXPECT_EQ(testing::shown(view->note()), c.note);
        // The note holds its text in all three cases; what changes is whether it is shown. The
        // caption takes the opposite state, so exactly one of the two is visible.
        EXPECT_EQ(view->note()->text().toStdString(), turnOn);
        EXPECT_EQ(testing::shown(view->caption()), !c.note);
        std::vector<std::string> lines;
        for (const auto item : hostapp::allSetupCheckItems) lines.push_back(lineOf(view->row(item)));
        EXPECT_EQ(lines, c.lines);
    }
}

// Whether laying `text` out at `width` in `font` puts a line end right after "NAT" and its hyphen.
bool breaksInsideNatPmp(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    QTextOption option;
    // WordWrap allows a line to end only where the text may break. A mode that breaks anywhere
    // could split the word at a narrow width whatever the hyphen.
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    bool broken = false;
    // createLine gives an invalid line once the text is used up. The start and length of a line
    // are known only after setLineWidth has filled it.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // A line's range includes its trailing spaces, which would hide the hyphen from endsWith.
        const QString shown = text.mid(line.textStart(), line.textLength()).trimmed();
        // Both hyphens are looked for, the plain one and U+2011, so the same function can judge
        // the original sentence and the shown one.
        broken =
            broken || shown.endsWith(QStringLiteral("NAT-")) || shown.endsWith(QStringLiteral("NAT\u2011"));
    }
    layout.endLayout();
    return broken;
}

TEST_F(CheckSetupViewTest, NatPmpNeverBreaksAtItsHyphen) {
    model.values.anywhereChoice = true;
    model.values.setupCheck.results = {{SetupCheckItem::router, problem(Words::routerProblem)},
                                       {SetupCheckItem::network, problem(Words::networkProblem)}};
    auto view = make();
    for (const auto item : {SetupCheckItem::router, SetupCheckItem::network}) {
        const auto* line = view->row(item)->line();
        // The row's result keeps the plain hyphen; the replacement is made in the label's text
        // alone.
        const QString original = QString::fromStdString(view->row(item)->result().text);
        SCOPED_TRACE(original.toStdString());
        EXPECT_FALSE(line->text().contains(QStringLiteral("NAT-PMP")));
        EXPECT_TRUE(line->text().contains(QStringLiteral("NAT\u2011PMP")));
        // At some width the plain hyphen would end a line; the shown sentence never does.
        bool plainBreaks = false;
        // A break at the hyphen turns up only at widths where "NAT-" still fits and the rest does
        // not, so the widths are tried one pixel at a time.
        for (int width = 60; width <= 420; ++width) {
            plainBreaks = plainBreaks || breaksInsideNatPmp(original, line->font(), width);
            EXPECT_FALSE(breaksInsideNatPmp(line->text(), line->font(), width)) << "at width " << width;
        }
        // Shows that the range of widths does reach the break for the plain hyphen. Without this
        // the check on the shown sentence could pass because no width came near it.
        EXPECT_TRUE(plainBreaks);
    }
}

TEST_F(CheckSetupViewTest, TheButtonWaitsForTheRunningCheckToEnd) {
    model.checkRunning = true;
    auto view = make();
    EXPECT_EQ(view->button()->text(), QStringLiteral("Check Setup"));
    EXPECT_FALSE(view->button()->isEnabled());
    // Qt ignores click on a disabled button. pressDefault is another way in and has to hold back
    // by itself, so both are tried before the calls are checked.
    view->button()->click();
    view->pressDefault();  // Return
    EXPECT_TRUE(model.calls.empty());

    model.checkRunning = false;
    model.publish(hostapp::Property::setupCheck);
    ASSERT_TRUE(view->button()->isEnabled());
    view->pressDefault();
    view->button()->click();
    // One call comes from Return and one from the button.
    EXPECT_EQ(model.calls, (std::vector<std::string>{"runSetupCheck", "runSetupCheck"}));
}

TEST_F(CheckSetupViewTest, ACheckingRowTurnsItsArcUnlessMotionIsReduced) {
    for (const bool reduced : {true, false}) {
        SCOPED_TRACE(reduced);
        // Set before the view is built, since the glyph has a still dot in one setting and none in
        // the other.
        setReduceMotion(reduced);
        auto view = make();
        // The model holds no results here, so the service row counts as not run yet and carries
        // the checking mark.
        auto* glyph = dynamic_cast<CheckingGlyph*>(view->row(SetupCheckItem::service)->mark());
        ASSERT_NE(glyph, nullptr);
        if (reduced) {
            ASSERT_NE(glyph->stillDot(), nullptr);
            EXPECT_FALSE(glyph->stillDot()->isOn());
            EXPECT_TRUE(testing::shown(glyph->stillDot()));
            EXPECT_FALSE(glyph->isTurning());
            testing::processEvents();
            EXPECT_EQ(glyph->turn(), 0.0);
        } else {
            EXPECT_EQ(glyph->stillDot(), nullptr);
            EXPECT_TRUE(glyph->isTurning());
            // The arc turns with time, so the test waits until the angle has left zero.
            ASSERT_TRUE(testing::waitFor([&] { return glyph->turn() > 0; }));
            view->hide();
            // A hidden glyph stops its animation, so a closed window does not keep redrawing.
            EXPECT_FALSE(glyph->isTurning());
        }
    }
}

TEST_F(CheckSetupViewTest, TheSharedFolderRowOffersTheFolderChoice) {
    CheckSetupView view(model);
    auto* button = view.folderButton();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("Choose shared folder\u2026"));
    // Looks at the widget tree alone, so this view need not be shown: the button has to sit inside
    // the shared folder's row.
    EXPECT_TRUE(view.row(hostapp::SetupCheckItem::iCloud)->isAncestorOf(button));
}

TEST(CheckSetupWindowTest, OneWindowThatTellsTheModelWhileItIsOpen) {
    testing::application();
    testing::FakeModel model;
    CheckSetupWindow windows(model);
    EXPECT_FALSE(windows.isOpen());
    windows.show();
    QWidget* first = windows.window();
    ASSERT_NE(first, nullptr);
    // Showing an open window again keeps the same widget and tells the model nothing new, which is
    // why a single call is expected below.
    windows.show();
    EXPECT_EQ(windows.window(), first);
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Check Setup"));
    EXPECT_EQ(model.calls, std::vector<std::string>{"setCheckSetupOpen 1"});

    // The window is closed through the widget itself, as its owner would do it, and the model
    // still has to hear of it. The pointer is not used after this.
    first->close();
    EXPECT_FALSE(windows.isOpen());
    EXPECT_EQ(model.calls.back(), "setCheckSetupOpen 0");
    windows.show();
    EXPECT_TRUE(windows.isOpen());
    EXPECT_EQ(model.calls, (std::vector<std::string>{"setCheckSetupOpen 1", "setCheckSetupOpen 0",
                                                     "setCheckSetupOpen 1"}));
}

}  // namespace
}  // namespace velmor::hostui
