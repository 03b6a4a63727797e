/*
 * Decides what the link, page and password sheets and the users panel show and allow, from their
 * fields and busy flags. Each function depends only on its arguments. The password checks and the
 * user check share characterCount and MIN_PASSWORD_LENGTH. The page messages share a "✓" prefix
 * that isSuccess reads.
 */
#include "desktop/qml/sheet_rules.h"

#include "desktop/qml/formats.h"

namespace kelvo {

// toUcs4 yields one entry per code point, so an emoji stored as a surrogate pair counts 1, where
// QString::size would count 2.
int SheetRules::characterCount(const QString& text) { return int(text.toUcs4().size()); }

QString SheetRules::expiryLine(qint64 expiresAt, const QLocale& locale) {
  return QStringLiteral("Scade il ") + Formats::longDateTime(expiresAt, locale);
}

QString SheetRules::copyLabel(bool copied) { return copied ? QStringLiteral("Copiato ✓") : QStringLiteral("Copia"); }

QStringList SheetRules::scenes() {
  return {QStringLiteral("Sera sul Ceresio"), QStringLiteral("Alba in Leventina"),
          QStringLiteral("Nebbia sul Piano di Magadino")};
}

// With three scenes, only 0, 1 and 2 pass; 7 or -1 fall back to 0. The check runs on qint64, so a
// huge value is rejected before it is narrowed to int.
int SheetRules::sceneIndex(qint64 scene) { return scene >= 0 && scene < scenes().size() ? int(scene) : 0; }

bool SheetRules::canCopyPageLink(const QString& handle) { return !handle.isEmpty(); }

QString SheetRules::pageSaveMessage(const QString& error) {
  return error.isEmpty() ? QStringLiteral("✓ Pagina salvata") : QStringLiteral("Errore: ") + error;
}

QString SheetRules::pageLinkCopiedMessage() { return QStringLiteral("✓ Link copiato"); }

// Save and copy successes start with "✓"; "Errore: " messages do not, so they show in red.
bool SheetRules::isSuccess(const QString& message) { return message.startsWith(u'✓'); }

bool SheetRules::passwordMismatch(const QString& password, const QString& confirm) {
  // An empty confirmation never counts as a mismatch, so the warning stays hidden until the user
  // types in it.
  return !confirm.isEmpty() && confirm != password;
}

bool SheetRules::canSavePassword(bool busy, const QString& password, const QString& confirm) {
  // For example, "1234567" has 7 characters and cannot be saved even when confirmed.
  return !busy && characterCount(password) >= MIN_PASSWORD_LENGTH && password == confirm;
}

QString SheetRules::emailLine(const QString& email) {
  return email.isEmpty() ? QStringLiteral("— nessuna email") : email;
}

QString SheetRules::adminToggleLabel(bool admin) {
  return admin ? QStringLiteral("Rimuovi admin") : QStringLiteral("Rendi admin");
}

bool SheetRules::canSaveUser(bool creating, bool busy, const QString& name, const QString& email,
                             const QString& password) {
  if (busy) return false;
  // Editing ignores the fields, because an empty field leaves its value unchanged.
  if (!creating) return true;
  return !name.isEmpty() && !email.isEmpty() && characterCount(password) >= MIN_PASSWORD_LENGTH;
}

}  // namespace kelvo
