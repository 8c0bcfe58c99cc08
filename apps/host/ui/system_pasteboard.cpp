#include "apps/host/ui/system_pasteboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QThread>

namespace velmor::hostui {

namespace {

// Runs `work` on the GUI thread and waits for it.
template <typename Work>
void onGuiThread(Work work) {
    auto* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(app, work, Qt::BlockingQueuedConnection);
}

}  // namespace

struct SystemPasteboard::Connection {
    QMetaObject::Connection changed;
};

SystemPasteboard::SystemPasteboard(QClipboard* clipboard)
    : clipboard_(clipboard ? clipboard : QGuiApplication::clipboard()), connection_(new Connection) {
    // A notice that comes while the contents are ours is a late one about an earlier owner: for readers
    // nothing changed. Our own writes count once each (see own()).
    connection_->changed = QObject::connect(clipboard_, &QClipboard::dataChanged, [this] {
        if (writing_ || !clipboard_->ownsClipboard()) {
            ++changes_;
        }
    });
}

SystemPasteboard::~SystemPasteboard() {
    QObject::disconnect(connection_->changed);
    delete connection_;
}

std::vector<std::string> SystemPasteboard::typeNames() {
    std::vector<std::string> names;
    onGuiThread([&] {
        if (const QMimeData* data = clipboard_->mimeData(QClipboard::Clipboard)) {
            for (const auto& format : data->formats()) {
                names.push_back(format.toStdString());
            }
        }
    });
    return names;
}

std::optional<std::string> SystemPasteboard::text() {
    std::optional<std::string> result;
    onGuiThread([&] {
        const QMimeData* data = clipboard_->mimeData(QClipboard::Clipboard);
        if (data && data->hasText()) {
            result = data->text().toStdString();
        }
    });
    return result;
}

std::optional<std::string> SystemPasteboard::data(const std::string& type) {
    std::optional<std::string> result;
    onGuiThread([&] {
        const QMimeData* data = clipboard_->mimeData(QClipboard::Clipboard);
        const QString format = QString::fromStdString(type);
        if (data && data->hasFormat(format)) {
            result = data->data(format).toStdString();
        }
    });
    return result;
}

void SystemPasteboard::own(QMimeData* data) {
    const auto before = changes_.load();
    writing_ = true;
    clipboard_->setMimeData(data, QClipboard::Clipboard);
    writing_ = false;
    if (changes_ == before) {
        ++changes_;
    }
}

void SystemPasteboard::clear() {
    // Empty contents of ours: giving the selection up would race the server's ownership timestamps, and a
    // reader then still finds the old owner's text.
    onGuiThread([&] { own(new QMimeData); });
}

void SystemPasteboard::writeText(const std::string& text, bool secret) {
    onGuiThread([&] {
        auto* data = new QMimeData;
        data->setText(QString::fromStdString(text));
        if (secret) {
            data->setData(QString::fromLatin1(passwordManagerHint), QByteArrayLiteral("secret"));
        }
        own(data);
    });
}

}  // namespace velmor::hostui
