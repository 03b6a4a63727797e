// Keychain: the session token the server grants at sign-in, kept in the user's secret store.
//
// One token per server, so the next start can resume the session without the password. Items
// live in the Secret Service (GNOME Keyring, KWallet) through QtKeychain: service
// driveIdentifier, account the server string exactly as the user typed it (letter case
// included). An empty token is never stored: no item means no token. Every failure of the store
// is silent: a failed write leaves no token, a failed read reads as none.
//
//   Keychain::saveToken(grant.token, server);            // after sign-in
//   if (std::optional<QString> token = Keychain::loadToken(server)) reconnect(*token);
//   Keychain::saveToken(QString(), server);              // sign-out: forget it
//
// The secret store answers asynchronously; both operations wait for it in a local event loop
// (user input is held back meanwhile) and so need a QCoreApplication, or a QGuiApplication, to
// exist; without one they do nothing. Call them from the thread that runs the application.
#pragma once

#include <QString>

#include <optional>

namespace kelvo {

struct Keychain {
  // loadToken returns the token stored for `server`, or nothing when there is none, the store
  // fails, or the stored bytes are not UTF-8.
  static std::optional<QString> loadToken(const QString& server);

  // saveToken replaces the token stored for `server`: it deletes the item, then writes the
  // token's UTF-8 bytes unless `token` is empty.
  static void saveToken(const QString& token, const QString& server);
};

}  // namespace kelvo
