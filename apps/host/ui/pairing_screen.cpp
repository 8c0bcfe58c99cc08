/*
 * Shows the open pairing offer and keeps checking it against the view's own clock. Each model
 * state is stored and drawn by refresh(); while the screen is visible, a one-second timer chain
 * draws the stored state again, which is how an offer disappears without news from the model.
 * Showing and hiding the screen change a generation number that ends older chains.
 */
#include "apps/host/ui/pairing_screen.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "apps/host/ui/controls.hpp"
#include "apps/host/ui/pairing_code.hpp"
#include "apps/host/ui/popover_words.hpp"
#include "apps/host/ui/typed_code_section.hpp"

namespace velmor::hostui {

using namespace std::chrono_literals;

PairingScreen::PairingScreen(PopoverModel& model, ViewClock clock, QWidget* parent)
    : QWidget(parent), model_(model), clock_(std::move(clock)) {
    auto* stack = makeStack(this, 14);
    header_ = new SubScreenHeader(QStringLiteral("Pair a device"), [this] {
        // shown_ is read at the press, so the stop names the offer then on screen, or none if it
        // has expired.
        model_.pairing().stopPairing(shown_ ? std::optional(shown_->serial) : std::nullopt);
    });
    stack->addWidget(header_);
    subtitle_ = makeLabel(QStringLiteral("Scan this code with Velmor on your phone or tablet."), Theme::row(),
                          Theme::textSoft, true);
    stack->addWidget(subtitle_);

    offer_ = new QWidget;
    auto* offerStack = makeStack(offer_, 14);
    code_ = new PairingCode(240, QStringLiteral("Copy the link below and open it on your phone or tablet."));
    offerStack->addWidget(code_, 0, Qt::AlignHCenter);
    remaining_ = makeLabel(QString(), Theme::status(), Theme::textMuted);
    remaining_->setAlignment(Qt::AlignHCenter);
    offerStack->addWidget(remaining_);
    copy_ = new SecondaryButton(QStringLiteral("Copy link"));
    offerStack->addWidget(copy_, 0, Qt::AlignHCenter);
    stack->addWidget(offer_);
    typed_ = new TypedCodeSection(model_, clock_);
    stack->addWidget(typed_);
    stack->addStretch(1);

    connect(copy_, &QAbstractButton::clicked, this, [this] {
        // Every press copies again, even while the button still says "Copied".
        model_.pairing().copyPairingLink();
        if (didCopy_) return;  // a second press within the two seconds does not restart them
        didCopy_ = true;
        copy_->setText(QStringLiteral("Copied"));
        clock_.after(2000ms, this, [this] {
            didCopy_ = false;
            copy_->setText(QStringLiteral("Copy link"));
        });
    });
    // Runs after all children exist, and settles what is visible before the screen is first shown.
    refresh(model_.state());
}

void PairingScreen::refresh(const HostModelState& state) {
    // tick() passes last_ itself, so state and last_ can be one object: changing last_ further
    // down would change state too.
    last_ = state;
    const auto now = clock_.now();
    std::optional<hostapp::PairingOffer> offer = state.pairing;
    // At the exact moment of expiry the offer already counts as gone.
    if (offer && now >= offer->expiresAt) offer.reset();
    shown_ = offer;
    offer_->setVisible(offer.has_value());
    // Without an offer, or an offer whose link is too long for a code, there is nothing to scan: the code's
    // square says what to do instead.
    subtitle_->setVisible(offer && offer->qrCode);
    if (offer) {
        code_->setCode(offer->qrCode);
        remaining_->setText(PairingWords::remaining(offer->expiresAt, state.now));
    }
    typed_->refresh(state);
    using Shows = TypedCodeSection::Shows;
    // Asked after typed_->refresh(), so that the answer belongs to this state. With an offer, the
    // section shows whatever it has, if typed pairing is wired. Without one, a question or a
    // running pairing stays visible, so an offer that expires midway does not take it off the
    // screen.
    const auto shows = typed_->shows();
    typed_->setVisible(offer ? state.typedPairing.isWired && shows != Shows::nothing
                             : shows == Shows::question || shows == Shows::pairing);
}

void PairingScreen::tick(int generation) {
    // Show, hide, show gives generations 1, 2, 3. A timer left from 1 stops here; otherwise two
    // chains would run side by side after a quick reopening.
    if (generation != tickGeneration_) return;
    refresh(last_);
    clock_.after(1000ms, this, [this, generation] { tick(generation); });
}

void PairingScreen::showEvent(QShowEvent*) {
    const int generation = ++tickGeneration_;
    clock_.after(1000ms, this, [this, generation] { tick(generation); });
}

void PairingScreen::hideEvent(QHideEvent*) {
    ++tickGeneration_;
}

}  // namespace velmor::hostui
