/*
 * Builds kelvo's CLI11 command tree from one flat table, then runs the single command the parsed
 * line names. add_commands walks the table in order, so each group entry must come before its
 * commands, because a child looks its parent up by name. An entry with a setup binds its option
 * struct and yields an action paired with its CLI::App. A group entry only requires one command
 * below it. run_chosen then searches those pairs from the end.
 */
#include "cli/commands.h"

#include "cli/account_commands.h"
#include "cli/admin_commands.h"
#include "cli/drive_commands.h"
#include "cli/object_commands.h"
#include "cli/publishing_commands.h"
#include "cli/trash_commands.h"

namespace kelvo::cli {
namespace {

// A group is an entry without setup; its commands follow it.
const Command COMMANDS[] = {
    {"", "login", "sign in and keep the session in the keyring", setup<Login>},
    {"", "logout", "end the session on the server and forget it", setup<Logout>},
    {"", "whoami", "show the signed-in account", setup<Whoami>},
    {"", "ls", "list the keys under PREFIX (default: the home folder), at any depth", setup<List>},
    {"", "stat", "show an object's size, modification time and class", setup<Stat>},
    {"", "put", "upload: LOCAL KEY, or LOCAL... PREFIX/ (folders with their contents)", setup<Put>},
    {"", "get", "download KEY to DEST (a file, or a folder to put it in)", setup<Get>},
    {"", "rm", "delete objects", setup<Remove>},
    {"", "mv", "rename an object, or with FROM/ every key under it", setup<Move>},
    {"", "mkdir", "create a folder", setup<MakeFolder>},
    {"", "link", "make a share link", setup<Link>},

    {"", "trash", "deleted files, kept for the server's trash days", nullptr},
    {"trash", "ls", "list the deleted files, newest first", setup<ListTrash>},
    {"trash", "restore", "put back the latest deleted file of each KEY (beside it when KEY is taken)",
     setup<RestoreTrash>},
    {"trash", "purge", "delete for good the deleted files of each KEY, or with no KEY the whole trash",
     setup<PurgeTrash>},

    {"", "versions", "list the earlier versions of KEY", setup<ListVersions>},
    {"versions", "restore", "make version ID the current content of KEY", setup<RestoreVersion>},

    {"", "links", "the account's share links", nullptr},
    {"links", "ls", "list the links that have not expired", setup<ListLinks>},
    {"links", "revoke", "end the link REF at once", setup<RevokeLink>},

    {"", "bucket", "publish folders as S3 buckets", nullptr},
    {"bucket", "bind", "publish FOLDER, as NAME or a name the server picks", setup<BindBucket>},
    {"bucket", "unbind", "withdraw the bucket NAME", setup<UnbindBucket>},
    {"bucket", "list", "list the published folders", setup<ListBuckets>},

    {"", "page", "the transfer page", nullptr},
    {"page", "get", "show the page settings", setup<ShowPage>},
    {"page", "set", "change the page settings", setup<SetPage>},

    {"", "passwd", "change the password (from standard input or a prompt)", setup<ChangePassword>},
    {"", "photo", "the recovery photo", nullptr},
    {"photo", "set", "register IMAGE as the recovery photo", setup<SetRecoveryPhoto>},
    {"photo", "hash", "print the recovery hash of IMAGE", setup<PrintPhotoHash>},

    {"", "drive", "the drive ~/KelvoDrive", nullptr},
    {"drive", "mount", "mount the drive at FOLDER (default ~/KelvoDrive) and keep it mounted", setup<MountDrive>},
    {"drive", "unmount", "unmount the drive and stop it", setup<UnmountDrive>},
    {"drive", "status", "show the drive's status, or the state of PATHS", setup<ShowDriveStatus>},
    {"drive", "pin", "keep PATHS offline (--off: let them go)", setup<PinPaths>},

    {"", "admin", "administer users", nullptr},
    {"admin", "users", "list users", setup<ListUsers>},
    {"admin", "create", "create a user", setup<CreateUser>},
    {"admin", "delete", "delete a user", setup<DeleteUser>},
    {"admin", "set-admin", "grant or withdraw the administrator role", setup<SetAdmin>},
    {"admin", "set-credentials", "change a user's e-mail or password", setup<SetCredentials>},
    {"admin", "regenerate", "give a user a new S3 access key", setup<RegenerateKey>},
};

}  // namespace

// Setups run here, before parsing, so each command's struct exists and its options are bound when
// CLI11 fills them. Each action holds the Cli by reference, so `cli` must outlive the returned
// actions.
Actions add_commands(CLI::App& app, const Cli& cli) {
  Actions actions;
  for (const Command& entry : COMMANDS) {
    // The parent is matched by the group's name among commands already added to `app`, so a group
    // listed after its children would not be found; only one level of nesting is possible, since
    // the lookup is always on `app`.
    CLI::App* parent = *entry.group ? app.get_subcommand(entry.group) : &app;
    CLI::App* command = parent->add_subcommand(entry.name, entry.description);
    // An entry like "versions" has both a setup and commands of its own: it runs alone, or gives
    // way to a child that is also parsed.
    if (entry.setup)
      actions.emplace_back(command, entry.setup(*command, cli));
    else
      command->require_subcommand(1);
  }
  return actions;
}

void run_chosen(const Actions& actions) {
  // A command that has commands of its own ("versions KEY", "versions restore KEY ID") counts as
  // parsed with them: the last parsed, the deepest, is the one chosen.
  for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
    // For example, `kelvo versions restore a 1` marks both the versions and restore commands as
    // parsed. restore was added later, so the reverse walk meets it first, and versions does not
    // run.
    if (it->first->parsed()) {
      it->second();
      // Only one action ever runs; when no entry was parsed, nothing runs.
      return;
    }
  }
}

}  // namespace kelvo::cli
