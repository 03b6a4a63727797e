/*
 * Builds the reference manual of kelvo-server as plain data. It fills one command_docs::Manual
 * with the program's name, summary, prose paragraphs, files, exit statuses, examples and related
 * pages. It then pairs that manual with a table giving the kind of value some options take. Each
 * call builds everything afresh and keeps no state between calls.
 */
#include "server/manual.h"

namespace kelvo::server {

using command_docs::ValueKind;

// Returns by value, so each caller gets its own copy of the manual and may change it without
// affecting other callers.
command_docs::ProgramDocs program_docs() {
  command_docs::Manual manual;
  // The name the whole manual speaks of; the examples and prose below repeat it literally, so
  // renaming the binary means editing those strings too.
  manual.program = "kelvo-server";
  manual.summary = "reference server of the Kelvo drive";
  // Each braced element is one paragraph; the adjacent string literals inside an element join into
  // a single string at compile time. Splitting a paragraph therefore needs a new element, not just
  // a new literal.
  manual.description = {
      "kelvo-server keeps the files of the Kelvo drive's accounts in one data folder (metadata in SQLite, chunk "
      "contents as files) and serves them to kelvo-drive, kelvo and kelvo-drive-fs over QUIC. Over HTTPS it "
      "serves what users share: share links, transfer pages, and published folders as read-only S3 buckets.",
      "A first set-up makes a certificate, then the data folder with its first administrator, then serves. "
      "dev-cert writes a throwaway authority (ca.pem) and a certificate (cert.pem, key.pem) for localhost, "
      "127.0.0.1 and ::1, for development; clients trust it with KELVO_EXTRA_CA_CERTS. init asks for the "
      "administrator's password twice, or reads one line of standard input when it is not a terminal; the name "
      "is also the account's home folder.",
      "serve listens on [::]:7443 (UDP, IPv4 and IPv6) and, for HTTPS, on port 8443 of the same address; it "
      "logs one line per connection and per request on standard error, and stops on SIGINT or SIGTERM. "
      "useradd adds an account and scrub checks every chunk file, both while the server is stopped; while it "
      "runs, an administrator adds accounts with kelvo admin create. A damaged chunk that scrub finds is "
      "repaired by the next upload of the same content. Servers sharing one database (--metadata) need the same "
      "photo.key, copied from the first server's data folder; a server with another key refuses to start. "
      "adopt-photo-key makes a data folder's key the database's own when the first one is lost for good.",
      "Nothing is lost by one click: a delete moves a file to its account's trash, and an upload over an "
      "existing file keeps the replaced content as an earlier version (at most --max-versions per file). Both "
      "stay for --trash-days, then the collection, every ten minutes, purges them. The trash and the versions "
      "count in an account's quota and make way, oldest first, for new content that would not fit otherwise.",
      "The packaged service runs kelvo-server serve as the kelvo-server user, with its state in "
      "/var/lib/kelvo-server, and reads its settings from /etc/kelvo/server.conf (serve --config PATH): one "
      "\"name = value\" per line, each name the long name of a serve option (listen = [::]:7443). An option "
      "given on the command line wins over the file.",
  };
  // Pairs of a path and its meaning. DATA stands for the folder given with --data, and entries
  // under it are written relative to it, as in DATA/meta.db.
  manual.files = {
      {"/etc/kelvo/server.conf", "the settings of the packaged service"},
      {"/var/lib/kelvo-server", "the state of the packaged service"},
      {"DATA", "the data folder (--data), owned by the server's user alone; one server at a time holds it"},
      {"DATA/meta.db", "the metadata: accounts, files, versions, trash, links (SQLite)"},
      {"DATA/chunks", "the chunk contents, one file each"},
      {"DATA/photo.key",
       "the key that seals recovery-photo hashes and the addresses of share links; a copy of "
       "the database without it opens no link"},
  };
  // Pairs of a status code, or range of codes, and its meaning, for the reader only. Nothing here
  // sets these codes, so the text must be kept in step with the commands by hand.
  manual.exit_status = {
      {"0", "success; for scrub, every chunk is sound"},
      {"1",
       "failure, with its text after \"kelvo-server: \" on standard error; for scrub, damaged chunks were "
       "found"},
      {"2", "scrub could not make its check"},
      {"100 and above", "the command line is wrong; the reason is printed on standard error"},
  };
  // Pairs of an explanation and a shell snippet whose lines are joined by newlines. Each snippet
  // is meant to be runnable as shown, in order.
  manual.examples = {
      {"First set-up of the packaged service: the certificate (its key readable by the service's group), the "
       "first administrator, then the service:",
       "sudo install -m 0644 fullchain.pem /etc/kelvo/cert.pem\n"
       "sudo install -m 0640 -g kelvo-server privkey.pem /etc/kelvo/key.pem\n"
       "sudo -u kelvo-server kelvo-server init --data /var/lib/kelvo-server --admin ada --email ada@example.org\n"
       "sudo systemctl enable --now kelvo-server"},
      {"A development server in ~/kelvo-dev:",
       "kelvo-server dev-cert --out ~/kelvo-dev\n"
       "kelvo-server init --data ~/kelvo-dev/data --admin ada --email ada@example.org\n"
       "kelvo-server serve --data ~/kelvo-dev/data --cert ~/kelvo-dev/cert.pem --key ~/kelvo-dev/key.pem"},
      {"The first administrator's password from a script:",
       "echo \"$PW\" | kelvo-server init --data /srv/kelvo --admin ada --email ada@example.org"},
      {"Another account, with a quota, while the server is stopped:",
       "kelvo-server useradd --data /srv/kelvo --name bob --email bob@example.org --quota 50G"},
  };
  // Related pages in the usual name(section) form.
  manual.see_also = {"kelvo(1)", "kelvo-drive(1)", "kelvo-drive-fs(1)"};

  // The option table marks --out and --data as folders and --cert, --key and --config as files.
  // Options absent from it, such as --admin or --quota, are given no kind here.
  return {manual,
          {
              {"--out", ValueKind::folder},
              {"--data", ValueKind::folder},
              {"--cert", ValueKind::file},
              {"--key", ValueKind::file},
              {"--config", ValueKind::file},
          }};
}

}  // namespace kelvo::server
