// Every modal box, file dialog and shell call of the application goes through IDialogs, so that
// the windows can be driven without a display or a user.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

enum class TNoticeKind { Information, Warning, Error };

class IDialogs {
 public:
  virtual ~IDialogs() = default;
  // A question with the buttons Yes and No; true for Yes.
  virtual bool Confirm(QWidget* Parent, const QString& Text) = 0;
  // A text with the button OK.
  virtual void Notify(QWidget* Parent, const QString& Text,
                      TNoticeKind Kind = TNoticeKind::Information) = 0;
  // The open dialog: the chosen files in the dialog's order, empty when cancelled.
  virtual QStringList OpenFiles(QWidget* Parent, const QString& Filter) = 0;
  // The folder browser: the chosen folder, empty when cancelled.
  virtual QString BrowseFolder(QWidget* Parent, const QString& Caption) = 0;
  // Hands an address (web page or "mailto:") to the desktop; failures show nothing.
  virtual void ShellOpen(const QString& Address) = 0;
};

// The real boxes and dialogs of the desktop.
class TSystemDialogs : public IDialogs {
 public:
  bool Confirm(QWidget* Parent, const QString& Text) override;
  void Notify(QWidget* Parent, const QString& Text, TNoticeKind Kind) override;
  QStringList OpenFiles(QWidget* Parent, const QString& Filter) override;
  QString BrowseFolder(QWidget* Parent, const QString& Caption) override;
  void ShellOpen(const QString& Address) override;
};

// The address as the desktop's URL handler expects it: "mailto: x" loses the blank after the
// scheme, which a URL cannot carry.
QString DesktopAddress(const QString& Address);
