// Where the menu's and the about box's links lead. With a web host (a build setting) they are the
// vendor's pages; without one, help is the user guide installed with the program, updates come from
// the package manager, and no address that leads nowhere is shown.
#pragma once

#include <QString>
#include <QStringList>

struct TLinks {
  QString WebHost;         // without a trailing "/"; empty: the build has none
  QString SupportEmail;    // empty: none
  QStringList GuidePaths;  // where the user guide may be; the first that exists is opened

  // The build's settings: its web host and support address, the guide where it is installed,
  // then where the build tree keeps it.
  static TLinks Built();

  bool HasWebHost() const { return !WebHost.isEmpty(); }
  // A page of the vendor's web site (Path starts with "/"); empty without a host.
  QString WebPage(const char* Path) const;
  // The user guide as a file address; empty when it is nowhere to be found.
  QString Guide() const;
  // "Online Help": the guide's page on the host, or the installed guide.
  QString HelpAddress() const;
  // "Check For Update": the product page on the host; empty without one (UpdateNotice instead).
  QString UpdateAddress() const;
  QString UpdateNotice() const;
  // What "Online Help" says when there is no guide to open.
  QString MissingGuideNotice() const;
  // The support mail with its subject, as the shell is given it (a blank after the colon); empty
  // without an address.
  QString SupportMail() const;
};
