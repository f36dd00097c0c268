// The about box: product, version and copyright lines, and the links to the vendor.
#pragma once

#include <QDialog>
#include <memory>

#include "app/gui/links.h"

class IDialogs;
namespace Ui {
class TfrmAbout;
}

class TfrmAbout : public QDialog {
  Q_OBJECT

 public:
  TfrmAbout(IDialogs& Dialogs, QWidget* Parent = nullptr);
  ~TfrmAbout() override;

  // Where the links lead; the build's own until a test sets others.
  void SetLinks(const TLinks& Links) { FLinks = Links; }

  void FormShow();
  void lblProductNameClick();
  void lblAboutClick();
  void lblSupportClick();
  void lblEmailClick();

 protected:
  void showEvent(QShowEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  QString ProductAddress() const;
  void Open(const QString& Address);

  std::unique_ptr<Ui::TfrmAbout> FUi;
  IDialogs& FDialogs;
  TLinks FLinks = TLinks::Built();
};
