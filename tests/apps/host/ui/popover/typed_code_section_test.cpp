// Typed-code pairing on the pairing screen over a fake model: the owner question and its answer delay, the
// code and how it is read aloud, the line after a window ended, and what the screen shows around it.
#include "apps/host/ui/typed_code_section.hpp"

#include <gtest/gtest.h>

#include "apps/host/ui/controls.hpp"
#include "apps/host/ui/pairing_code.hpp"
#include "apps/host/ui/pairing_screen.hpp"
#include "tests/apps/host/ui/popover/ui_test_support.hpp"

namespace velmor::hostui {
namespace {

using namespace std::chrono_literals;
using Ending = transport::TypedPairingEnding;
using Shows = TypedCodeSection::Shows;

hostpairing::TypedPairingQuestion question(
    std::string name, transport::TypedPairingRoute route = transport::TypedPairingRoute::localNetwork) {
    hostpairing::TypedPairingQuestion asked;
    asked.deviceName = std::move(name);
    asked.route = route;
    return asked;
}

class TypedCodeSectionTest : public testing::ViewTest {
  protected:
    // The time is copied into the state once, so clock.advance moves the clock the section reads
    // through clock.view() but not model.values.now. Tests start with a window id, a code and no
    // question, change the values, then call update().
    void SetUp() override {
        ViewTest::SetUp();
        model.values.now = clock.now;
        model.values.typedPairing.windowID = hostpairing::WindowID::random();
        model.values.typedPairing.code = "ABCD EFGH JKLM NPQR";
        section = std::make_unique<TypedCodeSection>(model, clock.view());
        section->resize(344, 200);
        section->show();
    }
    // Hands the state straight to the section, without FakeModel's watchers, then pumps events so
    // that showing and hiding have taken effect before a test looks.
    void update() {
        section->refresh(model.values);
        testing::processEvents();
    }
    void ask(hostpairing::TypedPairingQuestion asked) {
        model.values.typedPairing.question = std::move(asked);
        model.values.typedPairing.code.reset();  // a device that presented the code used it
        update();
    }
    // Builds the text FakeModel records for answerTypedPairing. It dereferences the pending
    // question, so call it before the question is reset.
    std::string answered(bool pair) const {
        return std::string("answerTypedPairing ") + (pair ? "1 " : "0 ") +
               model.values.typedPairing.question->id.text();
    }

    // As a member of the derived fixture it is destroyed before the base's model and clock, to
    // which the section holds on.
    std::unique_ptr<TypedCodeSection> section;
};

TEST_F(TypedCodeSectionTest, TheCodeIsShownAndReadSymbolBySymbol) {
    update();
    EXPECT_EQ(section->shows(), Shows::code);
    EXPECT_EQ(section->code()->text().toStdString(), "ABCD EFGH JKLM NPQR");
    EXPECT_TRUE(testing::showsText(section.get(), "Or type this code on your phone or tablet"));
    // Symbols are parted by a space and groups by a comma between spaces, so a screen reader names
    // the symbols one by one. A short last group follows the same rule, as the next check shows.
    EXPECT_EQ(section->code()->accessibleName().toStdString(), "A B C D , E F G H , J K L M , N P Q R");
    EXPECT_EQ(TypedCodeWords::spoken(QStringLiteral("7K 2")).toStdString(), "7 K , 2");
}

TEST_F(TypedCodeSectionTest, APendingQuestionHidesTheCode) {
    // Set directly and not through ask(), so the code from SetUp is still in the state: the
    // question has to take precedence over it.
    model.values.typedPairing.question = question("Ann's Pad");
    update();
    EXPECT_EQ(section->shows(), Shows::question);
    EXPECT_FALSE(testing::shown(section->codeBlock()));
    // shownTexts collects the texts of labels, so the captions of the two answer buttons are not
    // in the list.
    EXPECT_EQ(testing::shownTexts(section.get()),
              (std::vector<std::string>{"Pair Ann's Pad?", "Connecting on this network"}));
    ask(question("", transport::TypedPairingRoute::internet));
    EXPECT_EQ(testing::shownTexts(section.get()),
              (std::vector<std::string>{"Pair this device?", "Connecting over the internet"}));
}

TEST_F(TypedCodeSectionTest, PressesWithinTheFirstHalfSecondOfAQuestionAreIgnored) {
    ask(question("Ann's Pad"));
    auto* owner = section->question();
    owner->pairButton()->click();
    owner->dontPairButton()->click();
    clock.advance(OwnerQuestion::answerDelay - 1ms);
    owner->pairButton()->click();
    EXPECT_TRUE(model.calls.empty());
    EXPECT_EQ(section->shows(), Shows::question);
    // The boundary belongs to the answerable time: one millisecond short is ignored, the exact
    // delay is accepted. The three early presses are dropped, not kept for later, since just one
    // call is recorded. No update() is needed, as the wait follows the view clock.
    clock.advance(1ms);
    owner->pairButton()->click();
    EXPECT_EQ(model.calls, std::vector<std::string>{answered(true)});

    // Another device asking starts the wait again.
    model.calls.clear();
    ask(question("Ben's Phone"));
    owner->dontPairButton()->click();
    EXPECT_TRUE(model.calls.empty());
    clock.advance(OwnerQuestion::answerDelay);
    owner->dontPairButton()->click();
    EXPECT_EQ(model.calls, std::vector<std::string>{answered(false)});
}

TEST_F(TypedCodeSectionTest, AfterTheOwnersYesTheSectionSaysPairingAndNeverTheUsedCode) {
    ask(question("Ann's Pad"));
    clock.advance(OwnerQuestion::answerDelay);
    section->question()->pairButton()->click();
    // FakeModel records the answer without touching its state, so the test takes the question away
    // itself.
    model.values.typedPairing.question.reset();
    update();
    EXPECT_EQ(section->shows(), Shows::pairing);
    EXPECT_EQ(testing::shownTexts(section.get()), std::vector<std::string>{"Pairing\u2026"});

    // A "Don't Pair" is not followed by "Pairing…" while the window closes.
    ask(question("Ben's Phone"));
    clock.advance(OwnerQuestion::answerDelay);
    section->question()->dontPairButton()->click();
    // The state is now the same as after the yes above, with neither question nor code, yet the
    // section has to show nothing. It must therefore remember which answer the owner gave.
    model.values.typedPairing.question.reset();
    update();
    EXPECT_EQ(section->shows(), Shows::nothing);
}

TEST_F(TypedCodeSectionTest, TheLineAfterAWindowEnded) {
    // whileValid is the line expected while a pairing is still open, otherwise the one when none
    // is. A null pointer means that the section shows nothing at all.
    struct Case {
        Ending ending;
        const char* whileValid;
        const char* otherwise;
    };
    const Case cases[] = {
        {Ending::paired, nullptr, nullptr},
        {Ending::cancelled, nullptr, nullptr},
        {Ending::refused, "Not paired.", "Not paired. Start again to get a new code."},
        {Ending::timedOut, "Not paired.",
         "No answer in time, so it was not paired. Start again to get a new code."},
        {Ending::tooManyWrongCodes, "Typed code stopped. The QR code still works.",
         "Too many wrong codes. Pairing has stopped. Start again to get a new code."},
        {Ending::deviceLeft, "Typed code stopped. The QR code still works.",
         "The device stopped pairing. Start again to get a new code."},
        {Ending::expired, nullptr, "The code has expired. Start again to get a new code."},
        {Ending::tokenUsedElsewhere, "A newer code replaced this one.", "A newer code replaced this one."},
    };
    // The code from SetUp is removed so that the cases depend on the ending and on what is still
    // valid.
    model.values.typedPairing.code.reset();
    // One section goes through all 16 rounds, so a round that expects nothing also checks that the
    // previous line is cleared: expired while valid comes right after the deviceLeft line.
    for (const auto& c : cases) {
        for (const bool valid : {true, false}) {
            SCOPED_TRACE(std::string(transport::name(c.ending)) + (valid ? " while valid" : " otherwise"));
            model.values.typedPairing.ending = c.ending;
            model.values.pairing.reset();
            model.values.commandLinePairing.reset();
            if (valid) {
                model.values.commandLinePairing = hostapp::CommandLinePairing{clock.now + 60s, 3};
            } else {
                // An offer that is present but ran out a second ago counts as not valid, against
                // the command-line pairing above with 60 seconds left.
                model.values.pairing = testing::pairingOffer(clock.now - 1s);
            }
            update();
            const char* expected = valid ? c.whileValid : c.otherwise;
            if (expected) {
                EXPECT_EQ(section->shows(), Shows::ending);
                EXPECT_EQ(testing::shownTexts(section.get()), std::vector<std::string>{expected});
            } else {
                EXPECT_EQ(section->shows(), Shows::nothing);
                EXPECT_TRUE(testing::shownTexts(section.get()).empty());
            }
        }
    }
}

class TypedPairingScreenTest : public testing::ViewTest {
  protected:
    void SetUp() override {
        ViewTest::SetUp();
        model.values.screen = hostapp::Screen::pairing;
        model.values.now = clock.now;
        model.values.typedPairing.windowID = hostpairing::WindowID::random();
    }
    // Builds a new screen from the current state and destroys the one before, so nothing a screen
    // remembers reaches the next case.
    void open() {
        screen = std::make_unique<PairingScreen>(model, clock.view());
        screen->resize(344, 640);
        screen->show();
        testing::processEvents();
    }
    std::unique_ptr<PairingScreen> screen;
};

TEST_F(TypedPairingScreenTest, WhatStandsUnderTheHeader) {
    const auto offer = testing::pairingOffer(clock.now + 300s);
    const auto scan = std::string("Scan this code with Velmor on your phone or tablet.");
    struct Case {
        const char* what;
        bool hasOffer;
        bool wired;
        std::optional<std::string> code;
        bool asks;
        bool subtitle;
        bool qr;
        // nullopt means that the typed-code section is hidden altogether, which is not the same as
        // a visible section in one of its states.
        std::optional<Shows> section;
    };
    const Case cases[] = {
        {"offer with its typed code", true, true, "ABCD EFGH JKLM NPQR", false, true, true, Shows::code},
        {"offer, typed codes not wired", true, false, "ABCD EFGH JKLM NPQR", false, true, true, std::nullopt},
        {"offer and a question", true, true, std::nullopt, true, true, true, Shows::question},
        {"question after the offer ended", false, true, std::nullopt, true, false, false, Shows::question},
        {"pairing after the offer ended", false, true, std::nullopt, false, false, false, Shows::pairing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The model outlives the rounds, so every field a case depends on is written again, also
        // when it is empty. In the last case just the wired flag and the window id from SetUp
        // remain, and they are enough for Shows::pairing although nobody pressed a button on this
        // screen.
        model.values.pairing = c.hasOffer ? std::optional(offer) : std::nullopt;
        model.values.typedPairing.isWired = c.wired;
        model.values.typedPairing.code = c.code;
        model.values.typedPairing.question = c.asks ? std::optional(question("Ann's Pad")) : std::nullopt;
        open();
        EXPECT_EQ(testing::shown(screen->subtitle()), c.subtitle);
        EXPECT_EQ(testing::showsText(screen.get(), scan), c.subtitle);
        EXPECT_EQ(testing::shown(screen->code()), c.qr);
        EXPECT_EQ(testing::shown(screen->typedCode()), c.section.has_value());
        if (c.section) {
            EXPECT_EQ(screen->typedCode()->shows(), *c.section);
        }
    }
}

TEST_F(TypedPairingScreenTest, WithNeitherOfferNorQuestionOnlyTheHeaderStays) {
    // This also clears the window id from SetUp; left in place on a wired screen, it would bring
    // up the pairing line as in the last case above.
    model.values.typedPairing = {};
    open();
    EXPECT_EQ(testing::shownTexts(screen.get()), std::vector<std::string>{"Pair a device"});
}

}  // namespace
}  // namespace velmor::hostui
