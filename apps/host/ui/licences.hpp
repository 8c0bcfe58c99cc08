#pragma once
// The licences window: the licence texts of the software the host is built with, read from a resource
// written with hard line breaks and reflowed into paragraphs that wrap to the window.

#include <optional>
#include <vector>

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace velmor::hostui {

namespace LicenceWrapping {
// Joins the hard-wrapped lines of each paragraph; blank lines, list items, lines ending in ":" and short
// lines keep their breaks, and long rules shrink to 24 characters.
QString unwrapped(const QString& text);
}  // namespace LicenceWrapping

// The paragraphs of a licence text (CRLF or LF), or the fallback paragraph when there is no text.
QStringList licenceParagraphs(const std::optional<QByteArray>& text);

// The licences view: a heading and the paragraphs in a scrolling, selectable, monospaced text.
class LicencesView final : public QWidget {
  public:
    explicit LicencesView(QStringList paragraphs, QWidget* parent = nullptr);
    const QStringList& paragraphs() const { return paragraphs_; }

  private:
    QStringList paragraphs_;
};

// At most one licences window: show() opens it or brings it forward; a closed window is forgotten, so the
// next show() reads the resource again.
class LicencesWindow {
  public:
    static constexpr const char* resource = ":/velmor/Licences.txt";
    explicit LicencesWindow(QString resourcePath = resource);
    ~LicencesWindow();
    void show();
    QWidget* window() const { return window_; }

  private:
    QString resourcePath_;
    QPointer<QWidget> window_;
};

}  // namespace velmor::hostui
