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
  void SetUp() override {
    StoreFixture::SetUp();
    root_ = {make_account("root", true), "", {}};
    ada_ = {make_account("ada"), "", {}};
  }
  std::expected<json, StoreError> admin(Session& who, const std::string& op, const json& request) {
    auto reply = admin_rpc(store(), who, op, request.dump());
    if (!reply) return std::unexpected(reply.error());
    return json::parse(*reply);
  }
  json user(const std::string& name) {
    const json users = admin(root_, "list", json::object()).value();
    for (const json& u : users)
      if (u["name"] == name) return u;
    ADD_FAILURE() << "no user " << name;
    return {};
  }
  Session root_, ada_;
};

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

  ASSERT_TRUE(upload(ada_.account, "ada/notes.txt", {"twelve bytes"}));
  EXPECT_EQ(user("ada")["used"], 12);
  EXPECT_EQ(user("ada")["quota"], 0) << "created without one: no limit";

  auto set = admin(root_, "set_quota", {{"name", "ada"}, {"quota", 10}});
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, user("ada"));
  EXPECT_EQ((*set)["quota"], 10);
  EXPECT_EQ((*set)["used"], 12) << "kept, but nothing may grow now";

  auto refused = admin(ada_, "set_quota", {{"name", "ada"}, {"quota", 0}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::NotAdmin);
  EXPECT_EQ(admin(root_, "set_quota", {{"name", "nobody"}, {"quota", 1}}).error().kind, Kind::NoSuchUser);
}

TEST_F(RpcTest, AQuotaIsAWholeNumberOfBytes) {
  const std::string text =
      "invalid request: \"quota\" must be a number of bytes from 0 to " + std::to_string(MAX_QUOTA);
  for (const json& quota : {json(-1), json(1.5), json("5G"), json(true), json(MAX_QUOTA + 1), json(nullptr)}) {
    auto set = admin(root_, "set_quota", {{"name", "ada"}, {"quota", quota}});
    ASSERT_FALSE(set.has_value()) << quota.dump();
    EXPECT_EQ(code(set.error()), 400);
    EXPECT_EQ(to_string(set.error()), text) << quota.dump();
  }
  auto created = admin(
      root_, "create",
      {{"name", "cy"}, {"email", "cy@example.org"}, {"password", "cy's password"}, {"admin", false}, {"quota", -5}});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(to_string(created.error()), text);
  EXPECT_TRUE(admin(root_, "set_quota", {{"name", "ada"}, {"quota", MAX_QUOTA}}).has_value());
}

}  // namespace
}  // namespace kelvo::server
