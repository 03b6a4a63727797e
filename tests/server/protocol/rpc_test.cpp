/*
 * Runs the administrator and self-service JSON operations against a real store from StoreFixture,
 * as the administrator root and the plain user ada. Each helper turns a json request into text
 * with dump(), passes it through admin_rpc or self_rpc with a Session, and parses the text reply
 * back into json. Errors come back as StoreError, which the tests check by kind, by numeric code
 * or by their full text. Quotas, versions, trash and links are set up through the fixture's upload
 * and store() calls, and then read back only through these operations.
 */
#include "server/protocol/rpc.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/store/quota.h"
#include "tests/server/store/store_fixture.h"

namespace kelvo::server {
namespace {

using json = nlohmann::json;
using Kind = StoreError::Kind;

// RpcTest: the JSON operations on a real store, for the administrator root and the user ada.
class RpcTest : public testing::StoreFixture {
 protected:
  // Both sessions wrap accounts made by the fixture; only root is made with the administrator
  // flag, so every refusal below is tied to ada's lack of that role.
  void SetUp() override {
    StoreFixture::SetUp();
    root_ = {make_account("root", true), "", {}};
    ada_ = {make_account("ada"), "", {}};
  }
  // Any StoreError is passed on unchanged, while a successful reply must be valid JSON, because
  // json::parse throws otherwise and fails the test.
  std::expected<json, StoreError> admin(Session& who, const std::string& op, const json& request) {
    auto reply = admin_rpc(store(), who, op, request.dump());
    if (!reply) return std::unexpected(reply.error());
    return json::parse(*reply);
  }
  // Reads the whole user list as root and scans it by name; .value() throws if the listing fails.
  // A missing name records a failure and returns null json, so the caller's comparisons fail
  // without stopping the test.
  json user(const std::string& name) {
    const json users = admin(root_, "list", json::object()).value();
    for (const json& u : users)
      if (u["name"] == name) return u;
    ADD_FAILURE() << "no user " << name;
    return {};
  }
  Session root_, ada_;
};

// The create reply is the new user's record, and it starts with the requested quota and zero bytes
// used.
TEST_F(RpcTest, AdministratorsGiveQuotasAndSeeWhatEachUserKeeps) {
  auto created = admin(root_, "create",
                       {{"name", "bob"},
                        {"email", "bob@example.org"},
                        {"password", "bob's password"},
                        {"admin", false},
                        {"quota", 5000}});
  ASSERT_TRUE(created.has_value()) << to_string(created.error());
  EXPECT_EQ((*created)["quota"], 5000);
  EXPECT_EQ((*created)["used"], 0);

  // The text "twelve bytes" is 12 bytes long, which is exactly what "used" counts for ada.
  ASSERT_TRUE(upload(ada_.account, "ada/notes.txt", {"twelve bytes"}));
  EXPECT_EQ(user("ada")["used"], 12);
  EXPECT_EQ(user("ada")["quota"], 0) << "created without one: no limit";

  // A quota of 10 below the 12 bytes already used is still accepted, and the reply equals the
  // record that "list" shows.
  auto set = admin(root_, "set_quota", {{"name", "ada"}, {"quota", 10}});
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, user("ada"));
  EXPECT_EQ((*set)["quota"], 10);
  EXPECT_EQ((*set)["used"], 12) << "kept, but nothing may grow now";

  // Without the role, even a change to one's own quota is refused as NotAdmin.
  auto refused = admin(ada_, "set_quota", {{"name", "ada"}, {"quota", 0}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::NotAdmin);
  EXPECT_EQ(admin(root_, "set_quota", {{"name", "nobody"}, {"quota", 1}}).error().kind, Kind::NoSuchUser);
}

// Each bad quota gets code 400 and the same text, which names the range 0 to MAX_QUOTA.
TEST_F(RpcTest, AQuotaIsAWholeNumberOfBytes) {
  const std::string text =
      "invalid request: \"quota\" must be a number of bytes from 0 to " + std::to_string(MAX_QUOTA);
  for (const json& quota : {json(-1), json(1.5), json("5G"), json(true), json(MAX_QUOTA + 1), json(nullptr)}) {
    auto set = admin(root_, "set_quota", {{"name", "ada"}, {"quota", quota}});
    ASSERT_FALSE(set.has_value()) << quota.dump();
    EXPECT_EQ(code(set.error()), 400);
    EXPECT_EQ(to_string(set.error()), text) << quota.dump();
  }
  // "create" checks quotas the same way "set_quota" does.
  auto created = admin(
      root_, "create",
      {{"name", "cy"}, {"email", "cy@example.org"}, {"password", "cy's password"}, {"admin", false}, {"quota", -5}});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(to_string(created.error()), text);
  EXPECT_TRUE(admin(root_, "set_quota", {{"name", "ada"}, {"quota", MAX_QUOTA}}).has_value());
}

// The account's trash, versions and links in their JSON, as a client sees them.
TEST_F(RpcTest, TheTrashVersionsAndLinksInJson) {
  // The same wrapper as admin(), but for self_rpc, which acts on the caller's own account.
  const auto self = [&](Session& who, const std::string& op, const json& request) -> std::expected<json, StoreError> {
    auto reply = self_rpc(store(), who, op, request.dump());
    if (!reply) return std::unexpected(reply.error());
    return json::parse(*reply);
  };
  ASSERT_TRUE(upload(ada_.account, "ada/a.txt", {"one"}));
  // The second upload replaces "one", so exactly one earlier version exists, 3 bytes long.
  ASSERT_TRUE(upload(ada_.account, "ada/a.txt", {"two!"}));
  // purge_at is 30 days after "at", which is 30 * 24 * 3600 = 2592000 seconds later.
  const std::int64_t at = now_;
  const json versions = self(ada_, "versions", {{"key", "ada/a.txt"}}).value();
  ASSERT_EQ(versions.size(), 1u);
  const std::int64_t version = versions[0]["id"];
  EXPECT_EQ(
      versions[0],
      (json{{"id", version}, {"size", 3}, {"mtime", 1000}, {"replaced_at", at}, {"purge_at", at + 30 * 24 * 3600}}));
  // A successful restore_version replies with an empty object.
  EXPECT_EQ(self(ada_, "restore_version", {{"key", "ada/a.txt"}, {"id", version}}).value(), json::object());

  // The restored 3-byte content goes to the trash, so the entry's size is 3.
  ASSERT_TRUE(store().objects().remove(ada_.account, "ada/a.txt").has_value());
  const json trash = self(ada_, "trash", json::object()).value();
  ASSERT_EQ(trash.size(), 1u);
  const std::int64_t entry = trash[0]["id"];
  EXPECT_EQ(trash[0], (json{{"id", entry},
                            {"key", "ada/a.txt"},
                            {"size", 3},
                            {"mtime", 1000},
                            {"deleted_at", at},
                            {"purge_at", at + 30 * 24 * 3600}}));
  // "before" pages backwards from an id; the only entry is the cursor itself, so the next page is
  // empty.
  EXPECT_EQ(self(ada_, "trash", {{"before", entry}}).value(), json::array()) << "the next page";
  // A new upload takes the original key back, so restore_trash reports the entry under a different
  // key instead of overwriting it.
  ASSERT_TRUE(upload(ada_.account, "ada/a.txt", {"new"}));
  EXPECT_EQ(self(ada_, "restore_trash", {{"ids", {entry}}}).value(),
            (json{{"restored", {{{"id", entry}, {"key", "ada/a (ripristinato).txt"}}}}}));
  ASSERT_TRUE(store().objects().remove(ada_.account, "ada/a.txt").has_value());
  // Purging everything reports 1, the one entry that the second remove put in the trash.
  EXPECT_EQ(self(ada_, "purge_trash", {{"all", true}}).value(), (json{{"purged", 1}}));

  // The 3600-second lifetime shows up as expires_at = at + 3600.
  auto link = store().links().make(ada_.account, "ada/a (ripristinato).txt", 3600);
  ASSERT_TRUE(link.has_value());
  const json links = self(ada_, "links", json::object()).value();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["key"], "ada/a (ripristinato).txt");
  EXPECT_EQ(links[0]["url"], link->url) << "the owner can copy the address again";
  EXPECT_EQ(links[0]["created_at"], at);
  EXPECT_EQ(links[0]["expires_at"], at + 3600);
  EXPECT_EQ(links[0]["downloads"], 0);
  EXPECT_EQ(links[0]["ref"].get<std::string>().size(), 16u);
  EXPECT_EQ(self(ada_, "revoke_link", {{"ref", links[0]["ref"]}}).value(), json::object());
  EXPECT_EQ(self(ada_, "links", json::object()).value(), json::array());

  // Requests of the wrong shape are refused with 400, unknown entries with 404.
  const std::pair<std::string, json> refused[] = {
      {"restore_trash", json::object()},   {"restore_trash", {{"ids", {0}}}},
      {"restore_trash", {{"ids", {"1"}}}}, {"purge_trash", {{"ids", json::array()}}},
      {"purge_trash", {{"all", "yes"}}},   {"trash", {{"before", -1}}},
      {"versions", json::object()},        {"restore_version", {{"key", "ada/a.txt"}}},
      {"revoke_link", {{"ref", 7}}},
  };
  // Each request here has the wrong shape: a missing or mistyped field, an id of 0 or a negative
  // cursor. All must be refused with code 400.
  for (const auto& [op, request] : refused) {
    auto reply = self(ada_, op, request);
    ASSERT_FALSE(reply.has_value()) << op << " " << request.dump();
    EXPECT_EQ(code(reply.error()), 400) << op << " " << request.dump();
  }
  // The entry was already restored, so it is unknown now and gets 404.
  EXPECT_EQ(code(self(ada_, "restore_trash", {{"ids", {entry}}}).error()), 404);
  EXPECT_EQ(code(self(ada_, "revoke_link", {{"ref", "0011223344556677"}}).error()), 404);
  // A ref made like a path is answered as an unknown ref, 404, not as a malformed one.
  EXPECT_EQ(code(self(ada_, "revoke_link", {{"ref", "../../etc"}}).error()), 404);
}

}  // namespace
}  // namespace kelvo::server
