// The `kelvo` binary against a real kelvo-server child process, signed in with KELVO_TOKEN: every
// command, the JSON it prints and the form of its failures. The keyring path has its own file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/net/runtime.h"
#include "tests/cli/kelvo_process.h"
#include "tests/support/scripted_server.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Gives deterministic bytes for a seed: each char takes one mt19937 draw converted to char. The
// same seed yields the same file on every run.
std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// member_names lists an object's member names, sorted (nlohmann keeps objects sorted).
std::vector<std::string> member_names(const json& j) {
  std::vector<std::string> names;
  for (const auto& [name, value] : j.items()) names.push_back(name);
  return names;
}

// Each test gets a fresh temporary directory, its own server child process, a runner whose home is
// dir/home, and an administrator token.
class KelvoCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the created directory's name.
    char pattern[] = "/tmp/kelvo-cli-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    server = start_server(dir / "server");
    ASSERT_TRUE(server);
    kelvo = std::make_unique<KelvoRunner>(dir / "home", *server);
    // An empty token means the sign-in failed, and the test stops here.
    token = login_token(*server, server->admin_email, server->admin_password);
    ASSERT_FALSE(token.empty());
    fs::create_directories(dir / "local");
  }
  void TearDown() override {
    // The runner and the server process go first, because both use files under dir, which is
    // deleted last.
    kelvo.reset();
    server.reset();
    fs::remove_all(dir);
  }

  // ok runs a command as the administrator, expects success with nothing on standard error, and
  // returns standard output.
  std::string ok(const std::vector<std::string>& args, const std::string& input = "") {
    // Every call passes the token and any standard input. A nonzero status or any output on
    // standard error fails the test, naming the command.
    auto r = kelvo->run(args, KelvoCall().as(token).input(input));
    EXPECT_EQ(r.status, 0) << args.front() << ": " << r.err;
    EXPECT_EQ(r.err, "") << args.front();
    return r.out;
  }

  json ok_json(std::vector<std::string> args, const std::string& input = "") {
    // --json is a global option, so it goes before the command.
    args.insert(args.begin(), "--json");
    const auto out = ok(args, input);
    // Parsing with exceptions off gives a discarded value for invalid output, and the test reports
    // the raw text instead of throwing.
    auto parsed = json::parse(out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << out;
    return parsed;
  }

  // json_lines parses output of one JSON value per line.
  static std::vector<json> json_lines(const std::string& out) {
    std::vector<json> lines;
    std::istringstream in(out);
    // Each line is parsed on its own. A line that is not JSON becomes a discarded value rather
    // than aborting the test.
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line, nullptr, false));
    return lines;
  }

  fs::path local(const std::string& name) const { return dir / "local" / name; }

  fs::path dir;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<KelvoRunner> kelvo;
  std::string token;
};

TEST_F(KelvoCliTest, FailuresPrintTheErrorAndExitWithOne) {
  spit(local("f"), "x");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    KelvoCall call;
    std::string error;  // standard error starts with it
  };
  const std::string not_signed_in = "kelvo: not signed in to " + server->address() + " (kelvo login";
  // Each case gives the arguments, the caller's setup and the expected start of standard error. A
  // blank call has no token, and no_server_option removes the usual server argument.
  const Case cases[] = {
      {"wrong password",
       {"login", "--email", "admin@example.org", "--password-stdin"},
       KelvoCall().input("wrong\n"),
       "kelvo: server error 401: "},
      {"rejected token", {"whoami"}, KelvoCall().as("not-a-token"), "kelvo: server error 401: "},
      {"no session", {"ls"}, KelvoCall(), not_signed_in},
      {"unknown key", {"stat", "admin/nothing"}, KelvoCall().as(token), "kelvo: server error 404: "},
      {"another account's key", {"stat", "other/x"}, KelvoCall().as(token), "kelvo: server error 4"},
      {"no password",
       {"login", "--email", "admin@example.org", "--password-stdin"},
       KelvoCall(),
       "kelvo: no password on standard input"},
      {"password in argv", {"login", "--email", "admin@example.org", "--password", "pw"}, KelvoCall(), "kelvo: "},
      {"unknown command", {"frobnicate"}, KelvoCall(), "kelvo: "},
      {"missing argument", {"get", "admin/a"}, KelvoCall().as(token), "kelvo: "},
      {"missing local file",
       {"put", "/nonexistent/file", "admin/f"},
       KelvoCall().as(token),
       "kelvo: no such file: /nonexistent/file"},
      {"folder without prefix", {"put", local("").string(), "admin/x"}, KelvoCall().as(token), "kelvo: "},
      {"rm -r of a key",
       {"rm", "-r", "admin/x"},
       KelvoCall().as(token),
       "kelvo: a folder is a PREFIX/ ending in /: admin/x"},
      {"rm -r of nothing", {"rm", "-r", "admin/none/"}, KelvoCall().as(token), "kelvo: nothing under admin/none/"},
      {"not an image", {"photo", "hash", local("f").string()}, KelvoCall(), "kelvo: not a readable image: "},
      {"set-admin not a boolean", {"admin", "set-admin", "admin", "yes"}, KelvoCall().as(token), "kelvo: "},
      {"no address",
       {"whoami"},
       KelvoCall().as(token).no_server_option().set("KELVO_DEFAULT_SERVER", "nohost"),
       "kelvo: connection failed: resolving nohost: "},
  };
  // Every failure must exit 1, write exactly one line to standard error that starts with the
  // expected text, and print nothing on standard output.
  for (const Case& c : cases) {
    auto r = kelvo->run(c.args, c.call);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_THAT(r.err, StartsWith(c.error)) << c.name;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": one line: " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
  // --help is the one command here that succeeds, and its usage names the main command groups.
  auto help = kelvo->run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, AllOf(HasSubstr("login"), HasSubstr("bucket"), HasSubstr("admin")));
}

TEST_F(KelvoCliTest, WhoamiAndTheDefaultServer) {
  auto me = ok_json({"whoami"});
  EXPECT_EQ(me, (json{{"identity", "admin@example.org"}, {"home", "admin"}, {"admin", true}}));
  EXPECT_EQ(ok({"whoami"}), "admin@example.org (home admin), administrator\n");

  // Without --server: KELVO_DEFAULT_SERVER, unless the application saved a "server" setting.
  auto by_env =
      kelvo->run({"whoami"}, KelvoCall().as(token).no_server_option().set("KELVO_DEFAULT_SERVER", server->address()));
  // Without --server and with no saved setting, the address comes from KELVO_DEFAULT_SERVER.
  EXPECT_EQ(by_env.status, 0) << by_env.err;
  fs::create_directories(dir / "home/.config/Kelvo");
  // Writes the application's saved setting into the runner's home, where the CLI looks under
  // .config.
  spit(dir / "home/.config/Kelvo/Kelvo Drive.ini", "[General]\nserver=" + server->address() + "\n");
  // The environment now points at an address that cannot be reached, so success shows that the
  // saved setting won.
  auto by_setting = kelvo->run({"--json", "whoami"}, KelvoCall().as(token).no_server_option().set(
                                                         "KELVO_DEFAULT_SERVER", "elsewhere.invalid:1"));
  EXPECT_EQ(by_setting.status, 0) << by_setting.err;
  EXPECT_EQ(json::parse(by_setting.out), me);
}

TEST_F(KelvoCliTest, PutAndGetFilesAndFolders) {
  // (9 << 20) + 5 is 9437189 bytes: just over 9 MiB, enough to span several chunks.
  const std::string big = random_text((9 << 20) + 5, 1);  // three chunks
  spit(local("big.bin"), big);
  spit(local("small.txt"), "hello");
  fs::create_directories(local("tree/sub"));
  fs::create_directories(local("tree/empty"));
  spit(local("tree/a.txt"), "a");
  spit(local("tree/sub/b.txt"), "bb");

  auto one = json_lines(ok({"--json", "put", local("big.bin").string(), "admin/big.bin"}));
  ASSERT_EQ(one.size(), 1u);
  // The per-file JSON line has exactly these members, in sorted order.
  EXPECT_THAT(member_names(one[0]),
              ElementsAre("bytesSent", "bytesTotal", "chunksSent", "chunksTotal", "class", "key"));
  EXPECT_EQ(one[0]["key"], "admin/big.bin");
  EXPECT_EQ(one[0]["bytesTotal"], big.size());
  EXPECT_EQ(one[0]["bytesSent"], big.size());
  EXPECT_EQ(one[0]["chunksTotal"], 3);
  EXPECT_EQ(one[0]["chunksSent"], 3);

  // The unchanged file again: nothing to send.
  auto again = json_lines(ok({"--json", "put", local("big.bin").string(), "admin/big.bin"}));
  // Re-sending an unchanged file still prints one line, but reports zero bytes and chunks sent.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["bytesSent"], 0);
  EXPECT_EQ(again[0]["chunksSent"], 0);

  // Several items under a prefix: files by name, folders with their contents, empty folders as
  // markers; one line per file, in order.
  auto many = json_lines(ok({"--json", "put", local("small.txt").string(), local("tree").string(), "admin/in/"}));
  // Only files produce lines. tree/empty is stored as a marker but is not reported as a put.
  std::vector<std::string> put_keys;
  for (const auto& line : many) put_keys.push_back(line["key"]);
  EXPECT_THAT(put_keys, ElementsAre("admin/in/small.txt", "admin/in/tree/a.txt", "admin/in/tree/sub/b.txt"));
  // The empty folder shows up in the listing as a key ending in "/".
  EXPECT_THAT(ok_json({"ls", "admin/in/"}).get<std::vector<std::string>>(),
              UnorderedElementsAre("admin/in/small.txt", "admin/in/tree/a.txt", "admin/in/tree/sub/b.txt",
                                   "admin/in/tree/empty/"));
  spit(local("new.txt"), "fresh");
  // The text line gives the key, the size, what was sent and a storage class of lowercase letters
  // and hyphens.
  EXPECT_THAT(ok({"put", local("new.txt").string(), "admin/s.txt"}),
              MatchesRegex("admin/s.txt  5 bytes, 5 sent \\(1 of 1 chunks\\), [a-z-]+\n"));

  // ls without a prefix lists the home folder; text output is one key per line.
  EXPECT_THAT(ok({"ls"}), AllOf(HasSubstr("admin/big.bin\n"), HasSubstr("admin/in/tree/empty/\n")));

  // stat reports class, mtime and size. The class must match the one put reported for the same
  // key.
  auto st = ok_json({"stat", "admin/big.bin"});
  EXPECT_THAT(member_names(st), ElementsAre("class", "mtime", "size"));
  EXPECT_EQ(st["size"], big.size());
  EXPECT_GT(st["mtime"].get<std::int64_t>(), 0);
  EXPECT_EQ(st["class"], one[0]["class"]);

  // get to a file name, and into a folder under the key's own name.
  auto got = ok_json({"get", "admin/big.bin", local("copy.bin").string()});
  EXPECT_EQ(got["size"], big.size());
  EXPECT_EQ(slurp(local("copy.bin")), big);
  // When the destination is an existing folder, get writes the file there under the last segment
  // of the key, here b.txt.
  fs::create_directories(local("down"));
  ok({"get", "admin/in/tree/sub/b.txt", local("down").string()});
  EXPECT_EQ(slurp(local("down/b.txt")), "bb");
}

// A name may hold control characters: on a terminal `ls` shows them escaped, so that they
// cannot move the cursor or recolour the screen; into a pipe and as JSON the names stay exact.
TEST_F(KelvoCliTest, ListingEscapesControlCharactersOnlyOnATerminal) {
  spit(local("f"), "x");
  // The name holds ESC with a color sequence, a tab, a newline and a backslash, each of which a
  // terminal would act on or show ambiguously.
  const std::string odd = "admin/red\x1b[31mname\ttab\nline\\back";
  ok({"put", local("f").string(), odd});
  ok({"put", local("f").string(), "admin/plain è.txt"});

  auto shown = kelvo->run({"ls"}, KelvoCall().as(token).output_tty());
  EXPECT_EQ(shown.status, 0) << shown.err;
  // On a terminal, ESC shows as \x1B, tab as \t, newline as \n and backslash doubled. The
  // non-ASCII è in the other name is left as it is.
  EXPECT_THAT(shown.out, HasSubstr("admin/red\\x1B[31mname\\ttab\\nline\\\\back\n"));
  EXPECT_THAT(shown.out, HasSubstr("admin/plain è.txt\n"));
  // No raw ESC byte reaches the terminal anywhere in the listing.
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);

  // Into a pipe the name is printed byte for byte, newline included.
  EXPECT_THAT(ok({"ls"}), HasSubstr(odd + "\n"));
  EXPECT_THAT(ok_json({"ls"}).get<std::vector<std::string>>(), ::testing::Contains(odd));
  // JSON stays exact even on a terminal, since its own escaping already makes it printable.
  auto json_on_tty = kelvo->run({"--json", "ls"}, KelvoCall().as(token).output_tty());
  EXPECT_THAT(json::parse(json_on_tty.out).get<std::vector<std::string>>(), ::testing::Contains(odd));
}

TEST_F(KelvoCliTest, ProgressBarsOnlyOnATerminal) {
  // 5 << 20 is 5242880 bytes, the size the get line below reports.
  spit(local("f.bin"), random_text(5 << 20, 2));
  auto piped = kelvo->run({"put", local("f.bin").string(), "admin/f.bin"}, KelvoCall().as(token));
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
  // With standard error on a terminal, put draws progress there.
  auto up = kelvo->run({"put", local("f.bin").string(), "admin/f.bin"}, KelvoCall().as(token).tty());
  EXPECT_EQ(up.status, 0) << up.err;
  // Each redraw starts with a carriage return so it overwrites the line, and the last one shows
  // 100% and a rate.
  EXPECT_THAT(up.err, AllOf(StartsWith("\radmin/f.bin"), HasSubstr("100%"), HasSubstr("MB/s")));
  auto down = kelvo->run({"get", "admin/f.bin", local("g.bin").string()}, KelvoCall().as(token).tty());
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_THAT(down.err, HasSubstr("100%"));
  // Progress goes only to standard error; standard output keeps the one summary line.
  EXPECT_EQ(down.out, "admin/f.bin -> " + local("g.bin").string() + "  5242880 bytes\n");
}

TEST_F(KelvoCliTest, FoldersMoveAndGo) {
  spit(local("f"), "f");
  ok({"put", local("f").string(), "admin/a/one"});
  ok({"put", local("f").string(), "admin/a/sub/two"});
  ok({"put", local("f").string(), "admin/x"});
  // mkdir prints nothing and leaves an empty-folder marker, which appears below as admin/a/new/.
  EXPECT_EQ(ok({"mkdir", "admin/a/new"}), "");
  auto keys = [&](const std::string& prefix) { return ok_json({"ls", prefix}).get<std::vector<std::string>>(); };
  EXPECT_THAT(keys("admin/a/"), UnorderedElementsAre("admin/a/one", "admin/a/sub/two", "admin/a/new/"));

  ok({"mv", "admin/x", "admin/y"});
  // The destination needs no trailing slash. Every key under admin/a/ moves under admin/b/,
  // markers included.
  ok({"mv", "admin/a/", "admin/b"});  // a folder: every key under it
  EXPECT_THAT(keys("admin/"), UnorderedElementsAre("admin/y", "admin/b/one", "admin/b/sub/two", "admin/b/new/"));
  // Moving a folder under itself is refused with a fixed message and exit status 1.
  auto into_itself = kelvo->run({"mv", "admin/b/", "admin/b/c/"}, KelvoCall().as(token));
  EXPECT_EQ(into_itself.status, 1);
  EXPECT_EQ(into_itself.err, "kelvo: cannot move admin/b/ into itself\n");

  ok({"rm", "admin/y", "admin/b/one"});
  ok({"rm", "-r", "admin/b/"});
  EXPECT_THAT(keys("admin/"), IsEmpty());
  // Removing a key that is already gone fails with the server's 404.
  auto gone = kelvo->run({"rm", "admin/y"}, KelvoCall().as(token));
  EXPECT_EQ(gone.status, 1);
  EXPECT_THAT(gone.err, StartsWith("kelvo: server error 404: "));
}

TEST_F(KelvoCliTest, LinksBucketsAndThePage) {
  spit(local("f"), "f");
  ok({"put", local("f").string(), "admin/f"});
  // The time is taken before the link is made, and a 60-second tolerance absorbs the delay of the
  // run.
  const auto now = std::time(nullptr);
  auto link = ok_json({"link", "admin/f"});
  EXPECT_THAT(member_names(link), ElementsAre("expiresAt", "url"));
  EXPECT_THAT(link["url"].get<std::string>(), StartsWith("https://"));
  // Without --ttl a link lasts 604800 seconds, which is seven days.
  EXPECT_NEAR(link["expiresAt"].get<std::int64_t>(), now + 604800, 60);
  auto short_link = ok_json({"link", "admin/f", "--ttl", "60"});
  EXPECT_NEAR(short_link["expiresAt"].get<std::int64_t>(), now + 60, 60);
  EXPECT_THAT(ok({"link", "admin/f"}), MatchesRegex("https://[^\n]+\n"));

  // Given a bucket name, bind prints it back.
  EXPECT_EQ(ok({"bucket", "bind", "Foto", "my-photos"}), "my-photos\n");
  // Without a name, the reply still holds a non-empty bucket name, so the server chose one.
  EXPECT_EQ(ok_json({"bucket", "bind", "Altro"})["bucket"].get<std::string>().empty(), false);
  auto bindings = ok_json({"bucket", "list"});
  // dump writes keys sorted, so "bucket" comes before "folder" in the exact substring.
  EXPECT_THAT(bindings.dump(), HasSubstr(R"({"bucket":"my-photos","folder":"Foto"})"));
  ok({"bucket", "unbind", "my-photos"});
  EXPECT_THAT(ok_json({"bucket", "list"}).dump(), Not(HasSubstr("my-photos")));

  ok({"page", "set", "--handle", "ada", "--title", "Ciao", "--scene", "2"});
  EXPECT_EQ(ok_json({"page", "get"}), (json{{"handle", "ada"}, {"title", "Ciao"}, {"scene", 2}}));
}

TEST_F(KelvoCliTest, TrashVersionsAndLinks) {
  spit(local("one"), "one");
  spit(local("two"), "two!");
  ok({"put", local("one").string(), "admin/notes.txt"});
  // The second put replaces "one" (3 bytes) with "two!" (4 bytes), leaving one earlier version.
  ok({"put", local("two").string(), "admin/notes.txt"});
  auto versions = ok_json({"versions", "admin/notes.txt"});
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_THAT(member_names(versions[0]), ElementsAre("id", "mtime", "purge_at", "replaced_at", "size"));
  EXPECT_EQ(versions[0]["size"], 3);
  EXPECT_THAT(ok({"versions", "admin/notes.txt"}), StartsWith("ID  MODIFIED"));
  // Restoring by id prints nothing and brings back the 3-byte content, which the get below
  // confirms.
  EXPECT_EQ(ok({"versions", "restore", "admin/notes.txt", versions[0]["id"].dump()}), "");
  ok({"get", "admin/notes.txt", local("back").string()});
  EXPECT_EQ(slurp(local("back")), "one");

  ok({"mv", "admin/notes.txt", "admin/renamed.txt"});
  EXPECT_EQ(ok_json({"trash", "ls"}), json::array()) << "a rename leaves nothing in the trash";
  EXPECT_EQ(ok_json({"versions", "admin/renamed.txt"}).size(), 1u) << "the versions follow the file";
  // Deleting moves the file to the trash, where it is listed under its last key.
  ok({"rm", "admin/renamed.txt"});
  auto trash = ok_json({"trash", "ls"});
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_THAT(member_names(trash[0]), ElementsAre("deleted_at", "id", "key", "mtime", "purge_at", "size"));
  EXPECT_EQ(trash[0]["key"], "admin/renamed.txt");
  EXPECT_THAT(ok({"trash", "ls"}),
              MatchesRegex("DELETED +SIZE +PURGED AFTER +KEY\n[-0-9: ]+ +3 bytes +[-0-9: ]+ +admin/renamed.txt\n"));
  // A new file now sits at the trashed key, so the restore cannot reuse the key and stores the
  // item under a new name, reported in its reply.
  ok({"put", local("two").string(), "admin/renamed.txt"});
  EXPECT_EQ(ok_json({"trash", "restore", "admin/renamed.txt"}),
            (json{{"restored", {{{"id", trash[0]["id"]}, {"key", "admin/renamed (ripristinato).txt"}}}}}));
  auto absent = kelvo->run({"trash", "restore", "admin/none"}, KelvoCall().as(token));
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err, "kelvo: not in the trash: admin/none\n");

  // Both keys go to the trash. Purging by key removes one entry, then purging everything reports
  // the one left.
  ok({"rm", "admin/renamed.txt", "admin/renamed (ripristinato).txt"});
  EXPECT_EQ(ok_json({"trash", "purge", "admin/renamed.txt"}), (json{{"purged", 1}}));
  EXPECT_EQ(ok({"trash", "purge"}), "1 purged\n");
  EXPECT_EQ(ok_json({"trash", "ls"}), json::array());

  ok({"put", local("one").string(), "admin/shared.txt"});
  // Text output of link is the address, which links ls must show again.
  const std::string made = ok({"link", "admin/shared.txt"});
  auto links = ok_json({"links", "ls"});
  ASSERT_EQ(links.size(), 1u);
  EXPECT_THAT(member_names(links[0]), ElementsAre("created_at", "downloads", "expires_at", "key", "ref", "url"));
  EXPECT_EQ(links[0]["key"], "admin/shared.txt");
  EXPECT_THAT(made, HasSubstr(links[0]["url"].get<std::string>())) << "the address can be copied again";
  EXPECT_EQ(links[0]["downloads"], 0);
  EXPECT_THAT(ok({"links", "ls"}), StartsWith("REF"));
  // Revoking prints nothing, and the link disappears from the listing.
  EXPECT_EQ(ok({"links", "revoke", links[0]["ref"].get<std::string>()}), "");
  EXPECT_EQ(ok_json({"links", "ls"}), json::array());
  // Revoking the same ref again fails with 404.
  auto unknown = kelvo->run({"links", "revoke", links[0]["ref"].get<std::string>()}, KelvoCall().as(token));
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, StartsWith("kelvo: server error 404: "));
}

TEST_F(KelvoCliTest, PasswordAndRecoveryPhoto) {
  // passwd takes the new password from standard input. The new sign-in below proves it took
  // effect.
  ok({"passwd"}, "second-password\n");
  EXPECT_FALSE(login_token(*server, server->admin_email, "second-password").empty());

  // The hash is 64 lowercase hex digits plus a newline; substr(0, 64) drops the newline for
  // comparison and recovery.
  const std::string hash = ok({"photo", "hash", KELVO_TEST_PHOTO});
  EXPECT_THAT(hash, MatchesRegex("[0-9a-f]{64}\n"));
  EXPECT_EQ(ok_json({"photo", "hash", KELVO_TEST_PHOTO}), (json{{"hash", hash.substr(0, 64)}}));
  ok({"photo", "set", KELVO_TEST_PHOTO});
  // Recovery is called through the library directly with the photo's hash; it succeeds only if
  // photo set stored that hash for the account.
  auto recovered = net::block_on(
      KelvoConnection::recover(server->address(), server->admin_email, hash.substr(0, 64), server->connect_options()));
  EXPECT_TRUE(recovered.has_value()) << recovered.error().message;
}

TEST_F(KelvoCliTest, Administration) {
  auto users = ok_json({"admin", "users"});
  ASSERT_TRUE(users.is_array());
  EXPECT_EQ(users[0]["name"], "admin");

  auto bob = ok_json({"admin", "create", "bob", "bob@example.org", "--password-stdin"}, "bob-password\n");
  EXPECT_EQ(bob["name"], "bob");
  EXPECT_EQ(bob["admin"], false);
  // Creating the same user again is a conflict (409) and exits 1.
  auto r = kelvo->run({"--json", "admin", "create", "bob", "bob@example.org", "--password-stdin"},
                      KelvoCall().input("another-password\n").as(token));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("kelvo: server error 409: "));

  const std::string bob_token = login_token(*server, "bob@example.org", "bob-password");
  // bob is not an administrator yet, so the listing is refused with 403.
  auto refused = kelvo->run({"admin", "users"}, KelvoCall().as(bob_token));
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, StartsWith("kelvo: server error 403: "));

  EXPECT_EQ(ok_json({"admin", "set-admin", "bob", "true"})["admin"], true);
  ok({"admin", "set-credentials", "bob", "--email", "robert@example.org"});
  ok({"admin", "set-credentials", "bob", "--password-stdin"}, "bob-second\n");
  EXPECT_FALSE(login_token(*server, "robert@example.org", "bob-second").empty());
  // Index 1 assumes the listing shows admin first and bob second.
  const auto key_before = ok_json({"admin", "users"})[1]["s3_access_key"];
  ok({"admin", "regenerate", "bob"});
  EXPECT_NE(ok_json({"admin", "users"})[1]["s3_access_key"], key_before);
  ok({"admin", "delete", "bob"});
  EXPECT_EQ(ok_json({"admin", "users"}).size(), 1u);
}

TEST_F(KelvoCliTest, TheUsersListingShowsWhatEachKeepsAndMayKeep) {
  spit(local("f"), std::string(3000, 'x'));
  ok({"put", local("f").string(), "admin/f"});
  // useradd works on the data directory while the server is stopped. After the restart, the
  // running server must report the new user.
  server->stop();
  ProcessOptions password;
  password.input = "cy's password\n";
  std::vector<std::string> useradd{
      KELVO_SERVER_PROGRAM, "useradd", "--data", server->data_dir().string(), "--name", "cy", "--email",
      "cy@example.org",     "--quota", "5G"};
  // The chunk location is passed only when the server was started with one of its own.
  if (!server->chunks().empty()) useradd.insert(useradd.end(), {"--chunks", server->chunks()});
  auto added = run_process(useradd, password);
  ASSERT_EQ(added.status, 0) << added.err;
  server->start();

  auto users = ok_json({"admin", "users"});
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0]["used"], 3000);
  // A quota of 0 is shown in the text table as "no limit".
  EXPECT_EQ(users[0]["quota"], 0);
  EXPECT_EQ(users[1]["used"], 0);
  // 5ull << 30 is 5368709120 bytes, the "5G" given to useradd, shown below as 5.0 GiB.
  EXPECT_EQ(users[1]["quota"], 5ull << 30);
  // 3000 bytes show as 2.9 KiB (3000 / 1024 ≈ 2.93). The columns are padded to the widest entry.
  EXPECT_EQ(ok({"admin", "users"}),
            "NAME   E-MAIL             ROLE           USED     QUOTA\n"
            "admin  admin@example.org  administrator  2.9 KiB  no limit\n"
            "cy     cy@example.org     user           0 bytes  5.0 GiB\n");
}

// A server may sign an account in without a home folder: `whoami` and `login` then say so with
// a JSON null, not an empty name.
TEST(KelvoCliWithoutHome, HomeIsNull) {
  auto pki = test::TestPki::make();
  test::ScriptedServer server(*pki);
  // The reply names an identity but no home, which the CLI must report as null.
  const msg::HelloAck no_home{.version = 0, .capabilities = {"identity=ada@example.org"}, .parallelism = 4};
  // One scripted connection for each of the two runs below. Each expects Hello, sends the reply
  // and then stalls.
  for (int i = 0; i < 2; ++i)
    server.add_connection({.control = test::Script().expect<msg::Hello>().reply(no_home).stall()});
  char pattern[] = "/tmp/kelvo-cli-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  KelvoRunner kelvo(dir / "home", "127.0.0.1:" + std::to_string(server.address().port()), pki->ca_file());

  // The scripted server never checks the token, so any text does.
  const auto whoami = kelvo.run({"--json", "whoami"}, KelvoCall().as("a-token"));
  EXPECT_EQ(whoami.status, 0) << whoami.err;
  EXPECT_EQ(json::parse(whoami.out, nullptr, false),
            (json{{"identity", "ada@example.org"}, {"home", nullptr}, {"admin", false}}));

  const auto login =
      kelvo.run({"--json", "login", "--email", "ada@example.org", "--password-stdin"}, KelvoCall().input("pw\n"));
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(json::parse(login.out, nullptr, false),
            (json{{"identity", "ada@example.org"}, {"home", nullptr}, {"admin", false}, {"token", false}}));
  // An empty failure list means both connections followed their scripts.
  EXPECT_THAT(server.failures(), IsEmpty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvo::testing
