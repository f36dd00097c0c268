// The about box: product, version and copyright lines, and the links to the maker.
#pragma once

#include <QDialog>
#include <memory>

class IDialogs;
namespace Ui {
class TfrmAbout;
}

class TfrmAbout : public QDialog {
  Q_OBJECT

 public:
  TfrmAbout(IDialogs& Dialogs, QWidget* Parent = nullptr);
  ~TfrmAbout() override;

  void FormShow();
  void lblProductNameClick();
  void lblAboutClick();
  void lblSupportClick();
  void lblEmailClick();

 protected:
  void showEvent(QShowEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  std::unique_ptr<Ui::TfrmAbout> FUi;
  IDialogs& FDialogs;
};
