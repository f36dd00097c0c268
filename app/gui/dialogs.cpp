/*
 * Implements IDialogs with modal message boxes, the file and folder dialogs and the desktop's
 * address opener. Each box is titled with the program's name, and DesktopAddress tidies mail
 * addresses before they reach the opener.
 */
#include "app/gui/dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

namespace {

const char kBoxTitle[] = "Kestrine";

}  // namespace

bool TSystemDialogs::Confirm(QWidget* Parent, const QString& Text) {
  QMessageBox box(QMessageBox::Question, kBoxTitle, Text, QMessageBox::Yes | QMessageBox::No,
                  Parent);
  // Yes is the default, so pressing Enter confirms.
  box.setDefaultButton(QMessageBox::Yes);
  return box.exec() == QMessageBox::Yes;
}

void TSystemDialogs::Notify(QWidget* Parent, const QString& Text, TNoticeKind Kind) {
  // Information is shown with no icon at all rather than an information icon.
  QMessageBox::Icon icon = Kind == TNoticeKind::Error     ? QMessageBox::Critical
                           : Kind == TNoticeKind::Warning ? QMessageBox::Warning
                                                          : QMessageBox::NoIcon;
  QMessageBox box(icon, kBoxTitle, Text, QMessageBox::Ok, Parent);
  box.exec();
}

QStringList TSystemDialogs::OpenFiles(QWidget* Parent, const QString& Filter) {
  // An empty caption and start folder leave both to the dialog's defaults; a cancel gives an empty
  // list.
  return QFileDialog::getOpenFileNames(Parent, QString(), QString(), Filter);
}

QString TSystemDialogs::BrowseFolder(QWidget* Parent, const QString& Caption) {
  // Read-only: the browser offers no button for making a new folder.
  return QFileDialog::getExistingDirectory(Parent, Caption, QString(),
                                           QFileDialog::ShowDirsOnly | QFileDialog::ReadOnly);
}

void TSystemDialogs::ShellOpen(const QString& Address) {
  // Tolerant mode lets the parser accept addresses with stray characters; openUrl's result is
  // dropped, so a failure shows nothing.
  QDesktopServices::openUrl(QUrl(DesktopAddress(Address), QUrl::TolerantMode));
}

QString DesktopAddress(const QString& Address) {
  static const QString kMailto = QStringLiteral("mailto:");
  // Only a "mailto:" prefix, in any case, is rewritten. For example "MAILTO: a@b " becomes
  // "mailto:a@b": the scheme is written lower-case and the rest is trimmed at both ends.
  if (!Address.startsWith(kMailto, Qt::CaseInsensitive)) return Address;
  return kMailto + Address.mid(kMailto.size()).trimmed();
}
