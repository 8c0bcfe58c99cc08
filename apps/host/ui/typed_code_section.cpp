/*
 * Shows one stage of typed-code pairing at a time and passes the owner's answer back to the model.
 * Each refresh() picks the stage from the model's state in a fixed order (question, code, pairing
 * under way, ending), fills in its text and hides the rest. The question widget keeps its own
 * short delay, counted from when it is shown, and drops presses until that has passed. An accepted
 * press goes through the section, which adds the identity of the question last shown, so the
 * answer names the question the owner saw.
 */
#include "apps/host/ui/typed_code_section.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QStringList>
#include <QVBoxLayout>

#include "apps/host/pairing/typed_pairing_words.hpp"
#include "apps/host/ui/controls.hpp"

namespace velmor::hostui {

namespace TypedCodeWords {

// A code "AB 12" becomes "A B , 1 2": the spaces make a screen reader say the symbols one by one,
// and the comma makes it pause between groups.
QString spoken(const QString& code) {
    QStringList words;
    for (const QChar symbol : code)
        words.push_back(symbol == QLatin1Char(' ') ? QStringLiteral(",") : QString(symbol));
    return words.join(QLatin1Char(' '));
}

}  // namespace TypedCodeWords

OwnerQuestion::OwnerQuestion(ViewClock clock, std::function<void(bool)> answer, QWidget* parent)
    : QWidget(parent), clock_(std::move(clock)), answer_(std::move(answer)) {
    auto* stack = makeStack(this, 10);
    stack->setContentsMargins(14, 12, 14, 12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    question_ = makeLabel(QString(), Theme::rowStrong(), Theme::text, true);
    route_ = makeLabel(QString(), Theme::status(), Theme::textMuted, true);
    texts->addWidget(question_);
    texts->addWidget(route_);
    stack->addLayout(texts);
    pair_ = new PrimaryButton(QStringLiteral("Pair"));
    stack->addWidget(pair_);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    dontPair_ = new SecondaryButton(QStringLiteral("Don't Pair"));
    row->addWidget(dontPair_);
    stack->addLayout(row);
    connect(pair_, &QAbstractButton::clicked, this, [this] { press(true); });
    connect(dontPair_, &QAbstractButton::clicked, this, [this] { press(false); });
}

void OwnerQuestion::setQuestion(const hostpairing::TypedPairingQuestion& question) {
    // The section hands over the question on every refresh; without this return each one would
    // restart the delay and the buttons might never take an answer.
    if (shown_ == question) return;
    shown_ = question;
    // At most two lines of a long name: the label is cut after them.
    const QString text =
        QString::fromStdString(hostpairing::TypedPairingWords::question(question.deviceName));
    question_->setText(text);
    const QFontMetrics metrics(question_->font());
    question_->setMaximumHeight(2 * metrics.lineSpacing());
    route_->setText(question.route == transport::TypedPairingRoute::localNetwork
                        ? QStringLiteral("Connecting on this network")
                        : QStringLiteral("Connecting over the internet"));
    setAccessibleName(text + QLatin1Char(' ') + route_->text());
    startDelay();
}

// A delay already running is not cancelled but outdated by the new generation. Started at 0 ms and
// again at 300 ms, the first ends at 500 ms as generation 1, finds 2 and does nothing; the second
// opens the buttons at 800 ms.
void OwnerQuestion::startDelay() {
    takesAnswer_ = false;
    const int generation = ++delayGeneration_;
    clock_.after(answerDelay, this, [this, generation] {
        if (generation == delayGeneration_) takesAnswer_ = true;
    });
}

// The question may have been set while hidden, so the delay starts over here and its full length
// passes in view.
void OwnerQuestion::showEvent(QShowEvent*) {
    if (shown_) startDelay();
}

void OwnerQuestion::press(bool pair) {
    if (!takesAnswer_) return;
    answer_(pair);
}

void OwnerQuestion::hideEvent(QHideEvent*) {
    // Shown again, the question waits its moment again.
    takesAnswer_ = false;
    // Outdates a delay still running, which would otherwise open the buttons while the question is
    // hidden.
    ++delayGeneration_;
}

void OwnerQuestion::paintEvent(QPaintEvent*) {
    paintPanel(this);
}

TypedCodeSection::TypedCodeSection(PopoverModel& model, ViewClock clock, QWidget* parent)
    : QWidget(parent), model_(model) {
    auto* stack = makeStack(this, 0);
    question_ = new OwnerQuestion(std::move(clock), [this](bool pair) {
        if (!lastQuestion_) return;
        // Noted before the model is told, so that a refresh brought about by the answer already
        // finds the refusal and does not show "Pairing…".
        refusedLast_ = !pair;
        model_.pairing().answerTypedPairing(pair, *lastQuestion_);
    });
    stack->addWidget(question_);

    codeBlock_ = new QWidget;
    auto* block = makeStack(codeBlock_, 6);
    auto* hint = makeLabel(QStringLiteral("Or type this code on your phone or tablet"), Theme::row(),
                           Theme::textSoft, true);
    hint->setAlignment(Qt::AlignHCenter);
    code_ = new SelectableLabel(QString(), Theme::typedCode(), Theme::text);
    code_->setAlignment(Qt::AlignHCenter);
    block->addWidget(hint);
    block->addWidget(code_);
    stack->addWidget(codeBlock_);

    line_ = makeLabel(QString(), Theme::status(), Theme::textMuted, true);
    line_->setAlignment(Qt::AlignHCenter);
    stack->addWidget(line_);
    // Comes last because it writes to the widgets made above; it gives the section its first
    // stage.
    refresh(model_.state());
}

void TypedCodeSection::refresh(const HostModelState& state) {
    const auto& typed = state.typedPairing;
    Shows shows = Shows::nothing;
    std::optional<std::string> ending;
    if (typed.question) {
        shows = Shows::question;
        // Only a question with another identity clears the refusal. The same one shown again keeps
        // it, so the closing window is still not taken for a running pairing.
        if (lastQuestion_ != typed.question->id) refusedLast_ = false;
        lastQuestion_ = typed.question->id;
        question_->setQuestion(*typed.question);
    } else if (typed.code) {
        shows = Shows::code;
        const auto code = QString::fromStdString(*typed.code);
        code_->setText(code);
        const auto spoken = TypedCodeWords::spoken(code);
        code_->setAccessibleName(spoken);
        codeBlock_->setAccessibleName(QStringLiteral("Or type this code on your phone or tablet ") + spoken);
    } else if (typed.windowID && !typed.ending && !refusedLast_) {
        // A device presented the code and the owner said yes: its code is used up, the pairing runs.
        shows = Shows::pairing;
        line_->setText(QStringLiteral("Pairing\u2026"));
    } else {
        // Both ways a pairing can be open, from this screen and from the command line, give their
        // expiry, or an empty entry when not open. The ending line is worked out from these and
        // the model's own time; without a line the section shows nothing.
        std::vector<std::optional<std::chrono::system_clock::time_point>> validUntil{
            state.pairing ? std::optional(state.pairing->expiresAt) : std::nullopt,
            state.commandLinePairing ? std::optional(state.commandLinePairing->expiresAt) : std::nullopt};
        ending = hostpairing::TypedCodeEnding::line(typed.ending, validUntil, state.now);
        if (ending) {
            shows = Shows::ending;
            line_->setText(QString::fromStdString(*ending));
        }
    }
    question_->setVisible(shows == Shows::question);
    codeBlock_->setVisible(shows == Shows::code);
    line_->setVisible(shows == Shows::pairing || shows == Shows::ending);
    // Fades only when the stage changes. A new code or another ending within the same stage
    // replaces the text without a fade, so frequent refreshes do not flicker.
    if (shows != shows_) {
        shows_ = shows;
        fadeIn(this);
    }
}

}  // namespace velmor::hostui
