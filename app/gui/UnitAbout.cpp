#include "app/gui/UnitAbout.h"

#include <QMouseEvent>
#include <QPixmap>

#include "app/gui/appearance.h"
#include "app/gui/dialogs.h"
#include "app/gui/vendor.h"
#include "ui_UnitAbout.h"

TfrmAbout::TfrmAbout(IDialogs& Dialogs, QWidget* Parent)
    : QDialog(Parent), FUi(std::make_unique<Ui::TfrmAbout>()), FDialogs(Dialogs) {
  // The font comes first: the links' own sheets fix their fonts when the form is set up.
  setFont(WindowFont(11));
  FUi->setupUi(this);
  // A dialog border with the close button only: no resizing, no help or maximise buttons.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(351, 314);
  FUi->lblProductName->setFont(WindowFont(13));
  FUi->lblVersion->setFont(WindowFont(13));
  FUi->Image1->setPixmap(QPixmap(QStringLiteral(":/images/about.png")));

  QFont linkFont = WindowFont(11);
  linkFont.setUnderline(true);
  for (QLabel* link : {FUi->lblAbout, FUi->lblSupport, FUi->lblEmail}) link->setFont(linkFont);
  for (QLabel* link : {FUi->lblProductName, FUi->lblAbout, FUi->lblSupport, FUi->lblEmail}) {
    link->installEventFilter(this);
    link->setCursor(Qt::PointingHandCursor);
  }
}

TfrmAbout::~TfrmAbout() = default;

void TfrmAbout::FormShow() {
  FUi->lblProductName->setText(QStringLiteral("Kestrine"));
  FUi->lblVersion->setText(QStringLiteral("Version: " KESTRINE_VERSION));
  FUi->lblCopyright->setText(QString::fromUtf8(vendor::kCopyright));
  // Without a vendor's site the about line leads to the installed guide, and a line with nowhere
  // to lead stays empty rather than show a dead link.
  const QString guide = FLinks.Guide();
  FUi->lblAbout->setText(FLinks.HasWebHost()
                             ? QStringLiteral("About: ") + FLinks.WebPage("/about.html")
                         : guide.isEmpty() ? QString()
                                           : QStringLiteral("About: Kestrine User Guide"));
  FUi->lblSupport->setText(FLinks.HasWebHost()
                               ? QStringLiteral("Support: ") + FLinks.WebPage("/support.html")
                               : QString());
  FUi->lblEmail->setText(FLinks.SupportEmail);
  FUi->lblProductName->setCursor(ProductAddress().isEmpty() ? Qt::ArrowCursor
                                                            : Qt::PointingHandCursor);
}

QString TfrmAbout::ProductAddress() const {
  return FLinks.HasWebHost() ? FLinks.WebPage("/kestrine.html") : FLinks.Guide();
}

void TfrmAbout::Open(const QString& Address) {
  if (!Address.isEmpty()) FDialogs.ShellOpen(Address);
}

void TfrmAbout::lblProductNameClick() {
  Open(ProductAddress());
}
void TfrmAbout::lblAboutClick() {
  Open(FLinks.HasWebHost() ? FLinks.WebPage("/about.html") : FLinks.Guide());
}
void TfrmAbout::lblSupportClick() {
  Open(FLinks.WebPage("/support.html"));
}
void TfrmAbout::lblEmailClick() {
  Open(FLinks.SupportMail());
}

void TfrmAbout::showEvent(QShowEvent* Event) {
  FormShow();
  QDialog::showEvent(Event);
}

bool TfrmAbout::eventFilter(QObject* Watched, QEvent* Event) {
  // A click is a left press and release over the same label.
  if (Event->type() == QEvent::MouseButtonRelease) {
    const auto* mouse = static_cast<QMouseEvent*>(Event);
    if (mouse->button() != Qt::LeftButton ||
        !static_cast<QWidget*>(Watched)->rect().contains(mouse->position().toPoint())) {
      return QDialog::eventFilter(Watched, Event);
    }
    if (Watched == FUi->lblProductName) lblProductNameClick();
    if (Watched == FUi->lblAbout) lblAboutClick();
    if (Watched == FUi->lblSupport) lblSupportClick();
    if (Watched == FUi->lblEmail) lblEmailClick();
  }
  return QDialog::eventFilter(Watched, Event);
}
