// The addresses the menu and the about box open.
#pragma once

#include <QString>

#include "app/gui/maker.h"

// A page of the maker's web site; Path starts with "/".
inline QString WebPage(const char* Path) {
  return QString::fromUtf8(maker::kWebHost) + QString::fromUtf8(Path);
}

// The support mail with its subject, as the shell is given it (a blank after the colon).
inline QString SupportMail() {
  return QStringLiteral("mailto: ") + QString::fromUtf8(maker::kSupportEmail) +
         QStringLiteral("?subject=Kestrine");
}
