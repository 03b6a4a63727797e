// The kelvo-server program's own commands, run as an operator would: the serve options it
// refuses, its settings file, accounts made with a quota, and the scrub of a stopped server's
// chunks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "server/config_file.h"
#include "server/store/store.h"
#include "tests/support/server_process.h"
#include "tests/support/test_backends.h"

namespace kelvo::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct Finished {
  int status = -1;
  // status stays -1 when popen fails or the program does not exit normally.
  std::string output;  // standard output and standard error together
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelvo-program-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the buffer, so pattern then holds the folder it made.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    chunks_ = testing::test_chunks_location("program");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // data_args names the data folder, and where its chunks live when that is elsewhere.
  std::string data_args() const {
    // chunks_ is single-quoted because the whole line goes through the shell. An empty chunks_
    // adds no --chunks option.
    return "--data " + (dir_ / "data").string() + (chunks_.empty() ? "" : " --chunks '" + chunks_ + "'");
  }

  // run runs kelvo-server with `args` (a shell word list) and `input` on standard input.
  Finished run(const std::string& args, const std::string& input = "") {
    // popen opened for "r" cannot also write, so the input goes through a file redirected onto
    // standard input.
    const fs::path in = dir_ / "stdin";
    { std::ofstream(in) << input; }
    // 2>&1 merges errors into the captured output, so one string holds both.
    const std::string command = std::string(KELVO_SERVER_PROGRAM) + " " + args + " < " + in.string() + " 2>&1";
    Finished result;
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return result;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) result.output.append(buffer, n);
    const int status = ::pclose(out);
    // WEXITSTATUS is read only after WIFEXITED, so a program killed by a signal reports -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  // Points at the same data folder and chunks as data_args(), so the test opens the store the
  // program made.
  StoreOptions options() const {
    StoreOptions o;
    o.dir = dir_ / "data";
    o.chunks = chunks_;
    o.password_cost = PasswordCost::Min;
    return o;
  }

  fs::path dir_;
  std::string chunks_;
};

TEST_F(ProgramTest, ServeRefusesOptionsOutOfTheirRanges) {
  struct Case {
    std::string option;
    std::string says;
  };
  const Case cases[] = {
      {"--page-size 0", "--page-size: Value 0 not in range 1 to 100000"},
      {"--page-size 100001", "--page-size: Value 100001 not in range 1 to 100000"},
      {"--photo-tolerance 17", "--photo-tolerance: Value 17 not in range 0 to 16"},
      {"--trash-days 0", "--trash-days: Value 0 not in range 1 to 3650"},
      {"--trash-days 3651", "--trash-days: Value 3651 not in range 1 to 3650"},
      {"--max-versions 1001", "--max-versions: Value 1001 not in range 0 to 1000"},
      {"--parallelism 0", "--parallelism: Value 0 not in range 1 to 64"},
      {"--parallelism 65", "--parallelism: Value 65 not in range 1 to 64"},
      {"--http-idle-timeout 0", "--http-idle-timeout: Value 0 not in range 1 to 3600"},
      {"--page-sends-per-minute 0", "--page-sends-per-minute: Value 0 not in range 1 to 10000"},
      {"--http-max-per-address 0", "--http-max-per-address: Value 0 not in range 1 to 65535"},
      {"--page-max-file 0", "--page-max-file: Value 0 not in range"},
      {"--page-max-day 0", "--page-max-day: Value 0 not in range"},
      {"--min-free 5Q", "--min-free: \"5Q\" is not a size"},
      {"--min-free -1", "--min-free: \"-1\" is not a size"},
  };
  for (const Case& c : cases) {
    // Each run names a data folder, a certificate, a key and an address, so only the option under
    // test can be refused. No cert or key file exists, so the refusal must come before they are
    // read.
    const Finished r =
        run("serve --data " + (dir_ / "data").string() + " --cert c.pem --key k.pem --listen 127.0.0.1:0 " + c.option);
    EXPECT_NE(r.status, 0) << c.option;
    EXPECT_THAT(r.output, HasSubstr(c.says)) << c.option;
    EXPECT_THAT(r.output, Not(HasSubstr("listening"))) << c.option;
  }
  // Proves every range check runs before the data folder is created.
  EXPECT_FALSE(fs::exists(dir_ / "data")) << "refused before anything is made";
}

TEST_F(ProgramTest, ServeReadsItsSettingsFile) {
  const fs::path conf = dir_ / "server.conf";
  const std::string data = (dir_ / "data").string();
  const auto write = [&](const std::string& text) { std::ofstream(conf, std::ios::trunc) << text; };

  write("# kelvo-server\ndata = " + data + "\ncert = " + (dir_ / "none.pem").string() +
        "\nkey = k.pem\nlisten = 127.0.0.1:0\npage-size = 0\n");
  Finished r = run("serve --config " + conf.string());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr(conf.string() + ": line 6: page-size: --page-size: Value 0 not in range"));
  EXPECT_FALSE(fs::exists(data)) << "refused before anything is made";

  // With --page-size on the command line, the file's 0 is never checked. The run then fails at the
  // missing certificate, which shows the settings got that far.
  r = run("serve --config " + conf.string() + " --page-size 5");
  EXPECT_EQ(r.status, 1) << "the command line's value stands; the missing certificate stops it";
  EXPECT_THAT(r.output, Not(HasSubstr("page-size")));
  EXPECT_THAT(r.output, HasSubstr("cannot read " + (dir_ / "none.pem").string()));

  write("listen = 127.0.0.1:0\nlisten-on = x\n");
  r = run("serve --config " + conf.string() + " --data " + data);
  EXPECT_THAT(r.output, HasSubstr(conf.string() + ": line 2: no setting is called listen-on"));
  write("listen = 127.0.0.1:0\n");
  r = run("serve --config " + conf.string() + " --data " + data + " --key k.pem");
  // cert is set neither on the command line nor in the file. The message names the settings file
  // as the other place it could come from.
  EXPECT_THAT(r.output, HasSubstr("serve: --cert is required (on the command line or in " + conf.string() + ")"));
  r = run("serve --config " + (dir_ / "missing.conf").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr((dir_ / "missing.conf").string() + ": cannot be read"));
}

// The settings file the package installs names every option of `serve`, set or commented out,
// and reads as a settings file.
TEST_F(ProgramTest, ThePackagedSettingsFileNamesEveryOption) {
  std::ifstream in(KELVO_SOURCE_DIR "/server/server.conf");
  // Reads the whole file into one string.
  const std::string shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto settings = parse_config_file(shipped);
  ASSERT_TRUE(settings.has_value()) << settings.error();
  // Every other option appears only commented out.
  EXPECT_EQ(settings->size(), 3u) << "data, cert and key";

  const Finished help = run("serve --help");
  ASSERT_EQ(help.status, 0);
  std::size_t named = 0;
  // Walks each "  --" in the help text and takes the name from after the dashes to the next space
  // or newline, so "  --page-size UINT" yields page-size. help and config are skipped because a
  // settings file may not hold them.
  for (std::size_t at = help.output.find("  --"); at != std::string::npos; at = help.output.find("  --", at + 1)) {
    const std::size_t end = help.output.find_first_of(" \n", at + 4);
    const std::string name = help.output.substr(at + 4, end - at - 4);
    if (name == "help" || name == "config") continue;
    ++named;
    // Both forms start with a newline, so an option named only on the file's first line is not
    // counted.
    EXPECT_TRUE(shipped.find("\n" + name + " = ") != std::string::npos ||
                shipped.find("\n# " + name + " = ") != std::string::npos)
        << name;
  }
  // Guards against a help format the scan no longer matches, which would pass with no options
  // checked.
  EXPECT_GT(named, 15u);
}

TEST(ServeSettingsFileTest, FillsWhatTheCommandLineLeavesOut) {
  // The process id in the name keeps concurrent runs from sharing one file.
  const fs::path conf = fs::temp_directory_path() / ("kelvo-serve-" + std::to_string(::getpid()) + ".conf");
  std::ofstream(conf) << "public-url = https://drive.example.org/\ntrash-days = 3\n";
  {
    auto server = testing::ServerProcess::create({.serve_args = {"--config", conf.string()}});
    server->start();
    EXPECT_THAT(server->log(), HasSubstr("links at https://drive.example.org/l/"));
  }
  {
    auto server = testing::ServerProcess::create(
        {.serve_args = {"--config", conf.string(), "--public-url", "https://links.example.org"}});
    server->start();
    EXPECT_THAT(server->log(), HasSubstr("links at https://links.example.org/l/"));
  }
  fs::remove(conf);
}

TEST_F(ProgramTest, AccountsAreMadeWithAQuota) {
  const std::string data = data_args();
  // 5G is reported as 5 GiB and 1536K as 1536 KiB. Without --quota, bob's line has no quota at
  // all, and 2.5G is refused because the size is not whole.
  Finished r = run("init " + data + " --admin root --email root@example.org --quota 5G", "root's password\n");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("created root <root@example.org> (administrator), quota 5 GiB"));
  r = run("useradd " + data + " --name ada --email ada@example.org --quota 1536K", "ada's password\n");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("created ada <ada@example.org>, quota 1536 KiB"));
  r = run("useradd " + data + " --name bob --email bob@example.org", "bob's password\n");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "created bob <bob@example.org>\n");
  r = run("useradd " + data + " --name cy --email cy@example.org --quota 2.5G", "cy's password\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("--quota: \"2.5G\" is not a size"));

  // Opened only after each program has exited, so the data folder is free.
  auto store = Store::open(options());
  ASSERT_TRUE(store.has_value()) << to_string(store.error());
  auto users = (*store)->accounts().list_users(Account{"root", "root@example.org", true});
  ASSERT_TRUE(users.has_value());
  ASSERT_EQ(users->size(), 3u);
  // The expected order is ada, bob, root. Their quotas are 1536 × 1024 = 1572864, 0 for bob who
  // was given none, and 5 << 30 = 5368709120 for 5 GiB.
  EXPECT_EQ((*users)[0].quota, 1536u * 1024) << (*users)[0].name;
  EXPECT_EQ((*users)[1].quota, 0u) << (*users)[1].name;
  EXPECT_EQ((*users)[2].quota, 5ull << 30) << (*users)[2].name;
}

TEST_F(ProgramTest, ScrubListsDamagedChunksWithTheFilesTheyHurt) {
  const std::string good = "a chunk that stays whole", bad = "a chunk the disk alters";
  ChunkHash bad_hash;
  {
    auto store = Store::open(options());
    ASSERT_TRUE(store.has_value()) << to_string(store.error());
    Store& s = **store;
    ASSERT_TRUE(s.accounts().create({"ada", "ada@example.org", "ada's password", false}).has_value());
    const Account ada{"ada", "ada@example.org", false};
    Manifest m;
    m.key = "ada/Documenti/lettera.txt";
    for (const std::string* piece : {&good, &bad}) {
      const std::span bytes(reinterpret_cast<const std::uint8_t*>(piece->data()), piece->size());
      const ChunkHash h = hash_chunk(bytes);
      ASSERT_TRUE(s.chunks().put(ada, h, bytes).has_value());
      // Each piece is recorded at the running offset: good at 0 for 24 bytes, bad at 24 for 23.
      m.chunks.push_back({h, m.size, piece->size()});
      m.size += piece->size();
    }
    ASSERT_TRUE(s.objects().commit(ada, m).has_value());
    // The damaged chunk's hash is saved so the second report can be matched exactly.
    bad_hash = m.chunks[1].hash;
  }
  const std::string data = data_args();
  Finished r = run("scrub " + data);
  EXPECT_EQ(r.status, 0) << r.output;
  // 24 + 23 = 47 bytes over the two chunks.
  EXPECT_EQ(r.output, "scrub: 2 chunks checked (47 bytes), 0 damaged, 0 objects affected\n");

  {
    // The disk (or the bucket) alters the stored copy behind the store's back.
    auto store = Store::open(options());
    ASSERT_TRUE(store.has_value()) << to_string(store.error());
    // The altered text is the same 23 bytes long, so only the content check, not the size, can
    // catch it.
    const std::string altered = "A CHUNK THE DISK ALTERS";
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(altered.data()), altered.size());
    // Writes the altered bytes under the old hash through the engine directly.
    ASSERT_TRUE((*store)->chunks().engine().store(bad_hash, bytes).has_value());
  }
  r = run("scrub " + data);
  // Exit status 1 means damage was found. The report names the hash, the account and the key of
  // each file the chunk is part of.
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.output, "damaged chunk " + bad_hash.to_hex() +
                          " (23 bytes): content does not match its hash\n"
                          "  account ada: ada/Documenti/lettera.txt\n"
                          "scrub: 2 chunks checked (47 bytes), 1 damaged, 1 objects affected\n");

  // This open store stays held while scrub runs, so scrub exits with status 2.
  auto running = Store::open(options());  // as a serving server would
  ASSERT_TRUE(running.has_value());
  r = run("scrub " + data);
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_THAT(r.output, HasSubstr("data directory in use by another process"));
}

}  // namespace
}  // namespace kelvo::server
