/*
 * Builds the menu's and the about box's addresses from three settings: a web host, a support mail
 * and candidate guide paths. With a host, every page is the host plus its path. Without one,
 * WebPage and UpdateAddress give empty strings and HelpAddress falls back to the first guide file
 * found on disk, so callers check for empty before opening.
 */
#include "app/gui/links.h"

#include <QFileInfo>
#include <QUrl>

#include "app/gui/vendor.h"

TLinks TLinks::Built() {
  TLinks links;
  links.WebHost = QString::fromUtf8(vendor::kWebHost);
  links.SupportEmail = QString::fromUtf8(vendor::kSupportEmail);
  // The installed location is listed before the build tree's, so it wins when both exist.
  links.GuidePaths = {QString::fromUtf8(vendor::kUserGuide),
                      QString::fromUtf8(vendor::kBuildUserGuide)};
  return links;
}

QString TLinks::WebPage(const char* Path) const {
  if (!HasWebHost()) return QString();
  return WebHost + QString::fromUtf8(Path);
}

QString TLinks::Guide() const {
  for (const QString& path : GuidePaths) {
    // Only an existing regular file counts. Its path is made absolute and turned into a file URL,
    // so a relative "doc/g.html" resolves against the current folder.
    if (!path.isEmpty() && QFileInfo(path).isFile())
      return QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString();
  }
  return QString();
}

QString TLinks::HelpAddress() const {
  return HasWebHost() ? WebPage("/user-guide/kestrine.html") : Guide();
}

QString TLinks::UpdateAddress() const {
  return WebPage("/kestrine.html");
}

QString TLinks::UpdateNotice() const {
  return QStringLiteral("Kestrine " KESTRINE_VERSION
                        "\n\nUpdates come with your system's packages: your package manager "
                        "installs a newer Kestrine when your distribution has one (for example "
                        "\"sudo apt update && sudo apt upgrade\").");
}

QString TLinks::MissingGuideNotice() const {
  return QStringLiteral("The user guide is not installed; it belongs in ") +
         (GuidePaths.isEmpty() ? QStringLiteral("the documentation folder") : GuidePaths.first()) +
         QStringLiteral(". \"kestrine --help\" and \"man kestrine\" describe the program too.");
}

QString TLinks::SupportMail() const {
  if (SupportEmail.isEmpty()) return QString();
  // The blank after "mailto:" is kept here; DesktopAddress removes it when the shell is given the
  // address.
  return QStringLiteral("mailto: ") + SupportEmail + QStringLiteral("?subject=Kestrine");
}
