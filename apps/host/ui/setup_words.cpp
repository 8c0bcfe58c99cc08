/*
 * Chooses the guide's button labels and its line about paired devices from the arguments alone,
 * keeping no state.
 */
#include "apps/host/ui/setup_words.hpp"

namespace velmor::hostui::SetupWords {

using Kind = hostapp::SetupAction::Kind;

// The place matters for advance, pair and finish: advance reads "Continue" as the primary button
// and "Skip for now" as the secondary. The other kinds read the same in both places.
QString label(const hostapp::SetupAction& action, Place place) {
    const bool primary = place == Place::primary;
    switch (action.kind) {
        case Kind::openSettings:
            // Nobody grants what the host needs on this desktop: the button looks again.
            return QStringLiteral("Check Again");
        case Kind::answerAnywhere:
            return action.answer ? QStringLiteral("Turn On") : QStringLiteral("Not Now");
        case Kind::advance:
            return primary ? QStringLiteral("Continue") : QStringLiteral("Skip for now");
        case Kind::back:
            return QStringLiteral("Back");
        case Kind::pair:
            return primary ? QStringLiteral("Pair a device") : QStringLiteral("Pair another device");
        case Kind::finish:
            return primary ? QStringLiteral("Done") : QStringLiteral("Finish later");
        case Kind::relaunch:
            return QStringLiteral("Quit and reopen Velmor");
    }
    return {};
}

QString pairedText(const std::vector<transport::PairedDevice>& paired) {
    if (paired.size() == 1) {
        // A single device without a name falls through to the counted wording, so the line never
        // starts with a blank. Three devices give "3 devices are paired", whatever their names.
        if (!paired.front().name.empty()) return QString::fromStdString(paired.front().name) + " is paired";
        return QStringLiteral("1 device is paired");
    }
    return QStringLiteral("%1 devices are paired").arg(paired.size());
}

}  // namespace velmor::hostui::SetupWords
