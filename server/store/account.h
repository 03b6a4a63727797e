// Account: who a session belongs to, as the store hands it to the protocol layer.
//
// An Account comes from a successful sign-in (Accounts::sign_in) and is passed back into every
// store operation made on that session; the store checks keys, chunks and rights against it.
//
//   auto session = store.accounts().sign_in(hello.auth);
//   if (session) store.objects().stat(session->account, "ada/notes.txt");
#pragma once

#include <string>

namespace kelvo::server {

struct Account {
  std::string name;  // name is also the home bucket: the account's keys start with name + "/"
  std::string email;
  bool admin = false;  // admin as read at sign-in; administration operations check it again

  // home_prefix is the prefix of every key of the account: its name followed by "/".
  std::string home_prefix() const { return name + "/"; }

  friend bool operator==(const Account&, const Account&) = default;
};

}  // namespace kelvo::server
