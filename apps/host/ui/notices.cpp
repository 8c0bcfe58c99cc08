/*
 * Builds two cards whose look follows the host's state. The failure card is made for one failure
 * and switches between its explanation and a confirmation question; both looks share the same
 * labels, and its row of buttons is rebuilt at each switch, so a press on a button leads back into
 * the code that replaces it. The other card is made once and then handed each new state, from
 * which it picks its words and whether it shows.
 */
#include "apps/host/ui/notices.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "apps/host/ui/controls.hpp"
#include "kit/support/data_folder.hpp"

namespace velmor::hostui {

using namespace std::chrono_literals;
using hostsystem::StartFailure;

// The title is set here once, since failure_ never changes: another failure needs another card.
// The remaining texts and the buttons come from showLook(), which therefore runs last, when the
// labels and actions_ exist.
StartFailureCard::StartFailureCard(PopoverModel& model, StartFailure failure, QWidget* parent)
    : QWidget(parent), model_(model), failure_(failure) {
    auto* outer = makeStack(this, 0);
    card_ = new Card;
    outer->addWidget(card_);
    auto* stack = new QVBoxLayout;
    stack->setContentsMargins(0, 12, 0, 12);
    stack->setSpacing(10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    title_ = makeLabel(QString::fromUtf8(hostsystem::words(failure).title), Theme::rowStrong(), Theme::text, true);
    explanation_ = makeLabel(QString(), Theme::status(), Theme::textMuted, true);
    path_ = new SelectableLabel(QString(), Theme::address(), Theme::textSoft, true);
    texts->addWidget(title_);
    texts->addWidget(explanation_);
    texts->addWidget(path_);
    stack->addLayout(texts);
    actions_ = new QHBoxLayout;
    actions_->setSpacing(8);
    stack->addLayout(actions_);
    card_->stack()->addLayout(stack);
    showLook(false);
}

// Reads the buttons from the layout, so there is no second list to keep in step. The trailing
// stretch has no widget and is skipped: the confirming look has three layout items and gives two
// buttons.
std::vector<SecondaryButton*> StartFailureCard::buttons() const {
    std::vector<SecondaryButton*> found;
    for (int i = 0; i < actions_->count(); ++i) {
        if (auto* button = dynamic_cast<SecondaryButton*>(actions_->itemAt(i)->widget()))
            found.push_back(button);
    }
    return found;
}

void StartFailureCard::showLook(bool confirming) {
    confirming_ = confirming;
    const auto words = hostsystem::words(failure_);
    // buttons() returns its own list, so the layout can change during this loop. A click on one of
    // these buttons may be what called showLook(), hence discardLater() and no direct delete. The
    // loop below then clears what is left, such as the old stretch, which would otherwise pile up
    // with each switch.
    for (auto* old : buttons()) discardLater(actions_, old);
    while (auto* item = actions_->takeAt(0)) delete item;
    auto add = [this](const QString& text, std::function<void()> action) {
        auto* button = new SecondaryButton(text);
        actions_->addWidget(button);
        connect(button, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
    };
    const auto file = model_.devicesFile();
    if (confirming) {
        explanation_->setText(
            QStringLiteral("Start with no paired devices? Every device will have to pair again. "
                           "The file is kept under a new name."));
        path_->hide();
        add(QStringLiteral("Cancel"), [this] { showLook(false); });
        // The first look is restored before startOver(), so the card no longer asks the question
        // if it is still there afterwards, and nothing here touches the card once the model has
        // acted.
        add(QStringLiteral("Start over"), [this] {
            showLook(false);
            model_.startOver();
        });
    } else {
        explanation_->setText(QString::fromUtf8(words.explanation));
        // A file failure without a known file falls through to the model's failure text, and
        // without that text the line is hidden. Both filled cases call show(), because the
        // confirming look hides the label.
        if (words.isFileFailure && file) {
            const QString shown = QString::fromStdString(support::shownPath(*file));
            path_->setText(shown);
            path_->setAccessibleName(QStringLiteral("File ") + shown);
            path_->show();
        } else if (const auto detail = model_.state().startFailureText; !detail.empty()) {
            // What failed, where: the folder or file and the system's reason.
            path_->setText(QString::fromStdString(detail));
            path_->setAccessibleName(path_->text());
            path_->show();
        } else {
            path_->hide();
        }
        if (words.isFileFailure) {
            add(QStringLiteral("Show in Files"), [this] {
                // The path is asked for again at the press; if there is none by then, the press
                // does nothing.
                if (const auto where = model_.devicesFile()) model_.showInFiles(*where);
            });
        }
        if (words.startsOver) {
            add(QStringLiteral("Start with no devices"), [this] { showLook(true); });
        } else {
            add(QStringLiteral("Quit Velmor"), [this] { model_.quit(2000ms); });
        }
    }
    actions_->addStretch(1);
}

RemovalNotice::RemovalNotice(QWidget* parent) : QWidget(parent) {
    auto* outer = makeStack(this, 0);
    auto* card = new Card;
    outer->addWidget(card);
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 12, 0, 12);
    texts->setSpacing(4);
    title_ = makeLabel(QString(), Theme::rowStrong(), Theme::text, true);
    detail_ = makeLabel(QString(), Theme::status(), Theme::textMuted, true);
    texts->addWidget(title_);
    texts->addWidget(detail_);
    card->stack()->addLayout(texts);
    word(true);
}

void RemovalNotice::follow(const HostModelState& state) {
    word(state.hasUnsavedRemoval);
    // Read before setVisible() changes it, so the fade runs on the step from hidden to shown and
    // not on every later state. isHidden() looks at this widget's own flag: isVisible() would also
    // be false while the popover is closed, and the fade would start again with each state.
    const bool comes = state.hasReportedUnsavedDevices && isHidden();
    setVisible(state.hasReportedUnsavedDevices);
    if (comes) fadeIn(this);
}

void RemovalNotice::word(bool isRemoval) {
    if (isRemoval) {
        title_->setText(QStringLiteral("A removed device is not saved yet"));
        detail_->setText(
            QStringLiteral("It stays removed while Velmor is open, and Velmor keeps trying to save it. If "
                           "Velmor quits before that, the device will be paired again."));
    } else {
        // The file was opened with an earlier key and rewriting it failed: no device comes back.
        title_->setText(QStringLiteral("The paired devices file is not saved yet"));
        detail_->setText(
            QStringLiteral("Velmor keeps trying to save it. No device was removed, and every paired device "
                           "stays paired."));
    }
    // A screen reader gets both texts as one name, rebuilt here so that it never lags behind the
    // labels.
    setAccessibleName(title_->text() + QStringLiteral(". ") + detail_->text());
}

}  // namespace velmor::hostui
