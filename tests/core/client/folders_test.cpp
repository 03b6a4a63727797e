// Folder rename and delete against the real reference server over QUIC, with listing pages of two
// keys so that every listing follows cursors. A delete that fails part-way, and a listing that strays
// from its folder, run against a scripted server: the real one does neither.
#include "core/client/folders.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "core/client/download.h"
#include "core/client/upload.h"
#include "tests/core/client/bytes_source.h"
#include "tests/core/client/scripted.h"
#include "tests/support/reference_server.h"

namespace kelvo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Keys = std::vector<std::string>;

// content_of is what the test stores under `key`: the key's own bytes.
std::vector<std::uint8_t> content_of(const std::string& key) { return {key.begin(), key.end()}; }

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // start runs a fresh server and signs its administrator in.
  void start() {
    client.reset();
    server = testing::ReferenceServer::start({.page_size = 2});
    const std::string address = server->address();
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    auto session = net::block_on(test::open_session(server->connect_options().transport,
                                                    asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                    login_auth(server->admin_email, server->admin_password)));
    ASSERT_TRUE(session.has_value()) << to_string(session.error());
    client = std::move(*session);
  }

  // store commits every key: a folder marker for a key ending in "/", else an object holding the key.
  void store(const Keys& keys) {
    for (const std::string& key : keys) {
      if (key.ends_with('/')) {
        auto made = net::block_on(create_folder(client, key));
        ASSERT_TRUE(made.has_value()) << key << ": " << to_string(made.error());
        continue;
      }
      auto source = std::make_shared<BytesSource>(content_of(key));
      auto uploaded = net::block_on(
          upload_manifest(client, manifest_from_bytes(key, 0, source->bytes), source, DurabilityClass::Cached));
      ASSERT_TRUE(uploaded.has_value()) << key << ": " << to_string(uploaded.error());
    }
  }

  Keys listed() {
    auto keys = net::block_on(list_all(client, "admin/"));
    EXPECT_TRUE(keys.has_value()) << to_string(keys.error());
    return keys ? *keys : Keys{};
  }

  std::vector<std::uint8_t> download(const std::string& key) {
    std::vector<std::uint8_t> bytes;
    std::mutex mutex;  // chunks are handed over from several threads at once
    ChunkSink keep = [&](std::uint64_t offset, std::span<const std::uint8_t> chunk) -> ClientResult<void> {
      std::lock_guard lock(mutex);
      bytes.resize(std::max<std::size_t>(bytes.size(), offset + chunk.size()));
      std::copy(chunk.begin(), chunk.end(), bytes.begin() + offset);
      return {};
    };
    auto manifest = net::block_on(download_object(client, key, keep));
    EXPECT_TRUE(manifest.has_value()) << key << ": " << (manifest ? "" : to_string(manifest.error()));
    return bytes;
  }

  std::unique_ptr<testing::ReferenceServer> server;
  ClientPtr client;
};

// A folder with files at two depths and a subfolder's marker, beside keys that share its name's
// beginning but are not below it.
const Keys NESTED = {"admin/docs/",    "admin/docs/a",  "admin/docs/sub/", "admin/docs/sub/b",
                     "admin/docs-old", "admin/docsx/c", "admin/other"};

TEST_F(FoldersTest, RenameAndDeleteHandleEveryKeyBelowTheFolderAndItsMarker) {
  using Operation = std::function<ClientResult<std::size_t>(const ClientPtr&)>;
  const Operation rename_docs = [](const ClientPtr& c) {
    return net::block_on(rename_folder(c, "admin/docs/", "admin/papers/"));
  };
  const Operation delete_docs = [](const ClientPtr& c) { return net::block_on(delete_folder(c, "admin/docs/")); };
  struct Case {
    const char* name;
    Keys before;
    Operation operation;
    std::size_t handled;
    Keys after;  // in listing order
  };
  const Case cases[] = {
      {"rename a nested folder",
       NESTED,
       rename_docs,
       4,
       {"admin/docs-old", "admin/docsx/c", "admin/other", "admin/papers/", "admin/papers/a", "admin/papers/sub/",
        "admin/papers/sub/b"}},
      {"delete a nested folder", NESTED, delete_docs, 4, {"admin/docs-old", "admin/docsx/c", "admin/other"}},
      {"rename a folder of only its marker",
       {"admin/docs/", "admin/other"},
       rename_docs,
       1,
       {"admin/other", "admin/papers/"}},
      {"delete a folder of only its marker", {"admin/docs/", "admin/other"}, delete_docs, 1, {"admin/other"}},
      {"rename a folder with nothing below it", {"admin/other"}, rename_docs, 0, {"admin/other"}},
      {"delete a folder with nothing below it", {"admin/other"}, delete_docs, 0, {"admin/other"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    ASSERT_TRUE(client);
    store(c.before);
    auto handled = c.operation(client);
    ASSERT_TRUE(handled.has_value()) << to_string(handled.error());
    EXPECT_EQ(*handled, c.handled);
    EXPECT_THAT(listed(), ElementsAreArray(c.after));
  }
}

TEST_F(FoldersTest, RenamedObjectsKeepTheirContent) {
  store(NESTED);
  ASSERT_TRUE(net::block_on(rename_folder(client, "admin/docs/", "admin/papers/")).has_value());
  EXPECT_EQ(download("admin/papers/sub/b"), content_of("admin/docs/sub/b"));
}

// The server refuses a key longer than 1024 bytes: renamed into a longer folder name, the third key
// of the listing no longer fits, and the rename stops there.
TEST_F(FoldersTest, RenameFailingPartWayLeavesTheFolderSplit) {
  const std::string long_name(1024 - std::string("admin/a/").size(), 'm');
  store({"admin/a/", "admin/a/1", "admin/a/" + long_name, "admin/a/z"});
  auto renamed = net::block_on(rename_folder(client, "admin/a/", "admin/ab/"));
  ASSERT_FALSE(renamed.has_value());
  EXPECT_THAT(to_string(renamed.error()), StartsWith("server error "));
  EXPECT_THAT(to_string(renamed.error()), HasSubstr("longer than 1024 bytes"));
  EXPECT_THAT(listed(), ElementsAre("admin/a/" + long_name, "admin/a/z", "admin/ab/", "admin/ab/1"));
  EXPECT_EQ(download("admin/ab/1"), content_of("admin/a/1"));
}

TEST_F(FoldersTest, ListingFailureChangesNothing) {
  store({"admin/docs/a"});
  auto renamed = net::block_on(rename_folder(client, "bob/docs/", "admin/docs2/"));
  ASSERT_FALSE(renamed.has_value());
  EXPECT_THAT(to_string(renamed.error()), StartsWith("server error "));
  auto deleted = net::block_on(delete_folder(client, "bob/docs/"));
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(to_string(deleted.error()), to_string(renamed.error()));
  EXPECT_THAT(listed(), ElementsAre("admin/docs/a"));
}

using FolderDeleteTest = test::ScriptedTest;

TEST_F(FolderDeleteTest, DeleteFailingPartWayStopsAtTheFailedKey) {
  auto client = session({.control = test::signed_in()
                                        .expect(msg::List{.prefix = "ada/f/"})
                                        .reply(msg::ListOk{.keys = {"ada/f/", "ada/f/a", "ada/f/b"}})
                                        .expect(msg::DeleteManifest{.key = "ada/f/"})
                                        .reply(msg::Ack{})
                                        .expect(msg::DeleteManifest{.key = "ada/f/a"})
                                        .reply(msg::Error{.code = 404, .message = "no such key: ada/f/a"})});
  ASSERT_TRUE(client);
  auto deleted = net::block_on(delete_folder(client, "ada/f/"));
  EXPECT_EQ(error_text(deleted), "server error 404: no such key: ada/f/a");
  EXPECT_THAT(server->failures(), IsEmpty());  // "ada/f/b" was never asked for
}

// A listing that strays from the folder comes from a server at fault: neither operation changes
// anything, not even the keys that are below the folder. The script closes the connection at the
// first change asked for.
using StrayListingTest = test::ScriptedTest;

TEST_F(StrayListingTest, AListedKeyOutsideTheFolderChangesNothing) {
  using Operation = std::function<ClientResult<std::size_t>(const ClientPtr&)>;
  const Operation rename_f = [](const ClientPtr& c) { return net::block_on(rename_folder(c, "ada/f/", "ada/g/")); };
  const Operation delete_f = [](const ClientPtr& c) { return net::block_on(delete_folder(c, "ada/f/")); };
  const Keys strays[] = {{"ada/f/a", "ada/"}, {"ada/f/a", "ada/other"}};
  for (const Operation& operation : {rename_f, delete_f}) {
    for (const Keys& listed : strays) {
      SCOPED_TRACE(listed.back());
      server = std::make_unique<test::ScriptedServer>(*pki);
      auto client = session({.control = test::signed_in()
                                            .expect(msg::List{.prefix = "ada/f/"})
                                            .reply(msg::ListOk{.keys = listed})
                                            .expect_any()
                                            .close_connection()});
      ASSERT_TRUE(client);
      EXPECT_EQ(error_text(operation(client)), "protocol violation: listing of \"ada/f/\" returned a key outside it");
      EXPECT_EQ(server->received().size(), 2u) << "Hello and List, nothing after";
    }
  }
}

}  // namespace
}  // namespace kelvo
