/*
 * Checks PageReceipt, which takes a file sent to a transfer page into the store through receive
 * calls followed by finish. The fixture gives the page owner a 1000-byte quota and feeds each file
 * in two halves. It counts open receipts through the done callback.
 */
#include "server/web/page_receipt.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/server/store/store_fixture.h"

namespace kelvo::server::web {
namespace {

using json = nlohmann::json;

// ReceiptTest: files sent to ada's transfer page, received by a real store. ada may keep 1000
// bytes; root administers.
class ReceiptTest : public server::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    root_ = make_account("root", true);
    ada_ = make_account("ada");
    ASSERT_TRUE(store().accounts().set_quota(root_, "ada", 1000).has_value());
  }

  // send receives `content` as the page's file `name`, in two pieces, and returns the answer.
  WebResponse send(const std::string& name, const std::string& content) {
    // The count rises before the receipt exists and falls only when done runs, so a nonzero count
    // afterwards shows a slot that was never given back.
    ++receiving_;
    auto done = [this] { --receiving_; };
    PageReceipt receipt(store(), Sending{"ada", name, "", "", std::nullopt, content.size()}, done);
    const std::size_t half = content.size() / 2;
    for (std::span<const char> piece : {std::span(content).first(half), std::span(content).subspan(half)}) {
      // A one-byte file has an empty first half, and empty pieces are not passed on.
      if (piece.empty()) continue;
      // A refusal ends the upload at once, without calling finish.
      if (auto refused = receipt.receive(piece)) return std::move(*refused);
    }
    return receipt.finish();
  }

  static std::string error_of(const WebResponse& response) {
    // Parsing without exceptions lets a body that is not JSON yield an empty string instead of
    // throwing.
    auto body = json::parse(response.body, nullptr, false);
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
  }

  Account root_, ada_;
  int receiving_ = 0;
};

// 600 stored bytes plus 401 exceeds the 1000-byte quota by one, so the second file is refused and
// never stored, while 400 fits exactly.
TEST_F(ReceiptTest, AFileBeyondTheOwnersQuotaIsRefusedAtItsFirstBytes) {
  EXPECT_EQ(send("a.txt", std::string(600, 'a')).status, 201);
  const WebResponse refused = send("b.txt", std::string(401, 'b'));
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(error_of(refused), OWNER_FULL);
  EXPECT_EQ(receiving_, 0) << "the receiving slot is given back";
  EXPECT_EQ(store().objects().stat(ada_, "ada/Ricevuti/b.txt").error().kind, StoreError::Kind::NoSuchKey);
  EXPECT_EQ(send("c.txt", std::string(400, 'c')).status, 201) << "what fits still comes in";
}

TEST_F(ReceiptTest, AFileIsRefusedBelowTheDisksWatermark) {
  if (kelvo::testing::test_chunks_elsewhere()) GTEST_SKIP() << "the watermark guards the chunk folder's disk";
  options_.min_free_bytes = std::uint64_t{1} << 62;  // more than any disk has free
  reopen();
  const WebResponse refused = send("a.txt", "hello");
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(error_of(refused), SERVER_FULL);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "chunks" / "tmp"));
}

}  // namespace
}  // namespace kelvo::server::web
