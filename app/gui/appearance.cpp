/*
 * Supplies the window font and applies a built-in style sheet. WindowFont asks TahomaFamily for a
 * family, which is worked out once and kept for the program's life. TrySetStyle reads a sheet from
 * the resources that InitResources registers, then either applies it over the Fusion style or
 * reports why it could not.
 */
#include "app/gui/appearance.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QStyleFactory>

#include "app/gui/dialogs.h"

namespace {

QString TahomaFamily() {
  // The lambda runs only on the first call and later calls return its stored result, so font files
  // are registered at most once.
  static const QString family = [] {
    const QString tahoma = QStringLiteral("Tahoma");
    if (QFontDatabase::families().contains(tahoma)) return tahoma;
    for (const char* folder : {"/usr/share/wine/fonts/", "/usr/share/fonts/truetype/wine/"}) {
      const QString path = QString::fromLatin1(folder) + "tahoma.ttf";
      if (!QFile::exists(path)) continue;
      // A negative id means the file would not load, so the next folder is tried.
      const int id = QFontDatabase::addApplicationFont(path);
      if (id < 0) continue;
      // The bold face is registered beside the regular one without checking its id; only the
      // regular file's family name is returned.
      QFontDatabase::addApplicationFont(QString::fromLatin1(folder) + "tahomabd.ttf");
      const QStringList families = QFontDatabase::applicationFontFamilies(id);
      if (!families.isEmpty()) return families.first();
    }
    // Reached when no folder gave a family: the first installed family in this list stands in.
    for (const char* fallback : {"DejaVu Sans Condensed", "Liberation Sans Narrow", "Verdana"}) {
      if (QFontDatabase::families().contains(QString::fromLatin1(fallback))) {
        return QString::fromLatin1(fallback);
      }
    }
    // Empty when nothing matched; WindowFont then keeps the application font's own family and only
    // sets the pixel height.
    return QString();
  }();
  return family;
}

}  // namespace

void InitResources() {
  Q_INIT_RESOURCE(kestrine);
}

QFont WindowFont(int PixelHeight) {
  QFont font = QApplication::font();
  const QString family = TahomaFamily();
  if (!family.isEmpty()) font.setFamilies({family});
  font.setPixelSize(PixelHeight);
  return font;
}

bool TStyleManager::TrySetStyle(const QString& StyleName, IDialogs* ShowErrorDialog) {
  const QString path = QStringLiteral(":/styles/") + StyleName.toLower() + ".qss";
  QFile file(path);
  QString sheet, cause;
  // The three causes are checked in order: no such resource, a resource that will not open, and a
  // sheet of only whitespace. The first one found sets cause and ends the chain.
  if (!file.exists()) {
    cause = QStringLiteral("it is not built in");
  } else if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    cause = file.errorString();
  } else if ((sheet = QString::fromUtf8(file.readAll())).trimmed().isEmpty()) {
    cause = QStringLiteral("it is empty");
  }
  if (!cause.isEmpty()) {
    if (ShowErrorDialog) {
      ShowErrorDialog->Notify(nullptr,
                              QStringLiteral("The style \"%1\" cannot be applied (%2): %3.")
                                  .arg(StyleName, path, cause),
                              TNoticeKind::Error);
    }
    return false;
  }
  // The sheet draws over Fusion, which renders the same everywhere.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
    QApplication::setStyle(fusion);
  qApp->setStyleSheet(sheet);
  return true;
}
