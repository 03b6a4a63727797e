// SheetRules: what the link, page and password sheets and the users panel show and allow, kept
// out of QML so that tests can read them.
//
// Each function is pure: it takes what a sheet holds (its typed fields, its busy flag, the
// Store's values) and returns the text to show or whether a button works.
//
//   SheetRules::canSavePassword(false, QStringLiteral("12345678"), QStringLiteral("12345678"));  // true
//   SheetRules::emailLine(QString());                                                             // "— nessuna email"
// In QML:
//   enabled: SheetRules.canSaveUser(editor.creating, editor.busy, name.text, email.text, password.text)
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>

#include "desktop/qml/formats.h"

namespace kelvo {

class SheetRules : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // MIN_PASSWORD_LENGTH is the fewest characters a new password may have.
  static constexpr int MIN_PASSWORD_LENGTH = 8;

  // characterCount counts the characters of `text` as the user sees them typed (code points, so
  // an emoji counts once).
  static int characterCount(const QString& text);

  // --- link sheet ---

  // expiryLine is "Scade il " and the expiry (`expiresAt`, seconds since 1970) as a long date
  // with a short time.
  Q_INVOKABLE static QString expiryLine(qint64 expiresAt, const QLocale& locale = Formats::locale());
  // copyLabel is the copy button's caption: "Copia", then "Copiato ✓" once copied.
  Q_INVOKABLE static QString copyLabel(bool copied);

  // --- page sheet ---

  // scenes are the names of the page's background scenes, by index.
  Q_INVOKABLE static QStringList scenes();
  // sceneIndex is `scene` when it names a scene, else 0 (a page saved with a scene this version
  // does not know shows the first one).
  Q_INVOKABLE static int sceneIndex(qint64 scene);
  // canCopyPageLink: "Copia link" is offered while the handle holds something.
  Q_INVOKABLE static bool canCopyPageLink(const QString& handle);
  // pageSaveMessage is what a save reports: "✓ Pagina salvata" for no `error` (null or empty:
  // QML hands a null text over as an empty one), else "Errore: " and the error.
  Q_INVOKABLE static QString pageSaveMessage(const QString& error);
  // pageLinkCopiedMessage is the message shown once the page's address is copied.
  Q_INVOKABLE static QString pageLinkCopiedMessage();
  // isSuccess: a sheet message that starts with "✓" is shown in green, any other in red.
  Q_INVOKABLE static bool isSuccess(const QString& message);

  // --- password sheet ---

  // passwordMismatch: "Le password non coincidono." is shown while the confirmation holds
  // something that differs from the password.
  Q_INVOKABLE static bool passwordMismatch(const QString& password, const QString& confirm);
  // canSavePassword: not busy, at least MIN_PASSWORD_LENGTH characters, both entries equal.
  Q_INVOKABLE static bool canSavePassword(bool busy, const QString& password, const QString& confirm);

  // --- users panel ---

  // emailLine is a user row's second line: the e-mail, or "— nessuna email" without one.
  Q_INVOKABLE static QString emailLine(const QString& email);
  // adminToggleLabel is the row menu's entry that flips administration.
  Q_INVOKABLE static QString adminToggleLabel(bool admin);
  // canSaveUser: the editor's save button works while not busy; creating a user also needs a
  // name, an e-mail and a password of at least MIN_PASSWORD_LENGTH characters. Editing needs
  // nothing (an empty field leaves that value unchanged).
  Q_INVOKABLE static bool canSaveUser(bool creating, bool busy, const QString& name, const QString& email,
                                      const QString& password);
};

}  // namespace kelvo
