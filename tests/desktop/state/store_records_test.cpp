// Decoding what the server answers about users, published folders and the transfer page: the
// shapes that are taken and the ones that are turned away whole.
#include <QTest>

#include "desktop/state/managed_user.h"
#include "desktop/state/page_config.h"
#include "desktop/state/public_hosts.h"
#include "desktop/state/published_folders.h"

namespace kelvo {
using Bindings = QMap<QString, QString>;
using Users = QList<ManagedUser>;
}  // namespace kelvo

// Needed so a QTest data column can hold an optional map of bindings.
Q_DECLARE_METATYPE(std::optional<kelvo::Bindings>)

namespace kelvo {

// Each decoder is fed raw JSON, including malformed shapes, and its result compared with the
// expected value; user lists and bindings are rejected whole, while a page keeps the members it
// can read.
class StoreRecordsTest : public QObject {
  Q_OBJECT

 private slots:
  void users_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("decodes");
    QTest::addColumn<Users>("users");
    // Fields in order: name, email, admin, S3 access key.
    const ManagedUser anna{"anna", "anna@example.org", true, "AKIA1"};
    // Members the decoder does not know, such as quota, are ignored.
    QTest::addRow("all members, and others ignored")
        << QByteArray(R"([{"name":"anna","email":"anna@example.org","admin":true,"s3_access_key":"AKIA1","quota":5}])")
        << true << Users{anna};
    // Missing email and key decode as null strings; the loop in users() tells null from empty,
    // which QCOMPARE alone does not.
    QTest::addRow("no email and no key: both absent")
        << QByteArray(R"([{"name":"bob","admin":false}])") << true << Users{{"bob", QString(), false, QString()}};
    // An explicit JSON null is treated the same as a missing member.
    QTest::addRow("null email and key: both absent")
        << QByteArray(R"([{"name":"bob","admin":false,"email":null,"s3_access_key":null}])") << true
        << Users{{"bob", QString(), false, QString()}};
    QTest::addRow("an empty list") << QByteArray("[]") << true << Users{};
    // One element lacking admin rejects the whole list, not just that element.
    QTest::addRow("one object without admin")
        << QByteArray(R"([{"name":"anna","admin":true},{"name":"bob"}])") << false << Users{};
    QTest::addRow("no name") << QByteArray(R"([{"admin":true}])") << false << Users{};
    QTest::addRow("admin as text") << QByteArray(R"([{"name":"a","admin":"true"}])") << false << Users{};
    // A member of the wrong type, here a number for email, also rejects the whole list.
    QTest::addRow("email as a number") << QByteArray(R"([{"name":"a","admin":true,"email":4}])") << false << Users{};
    QTest::addRow("an element that is not an object")
        << QByteArray(R"([{"name":"a","admin":true},"b"])") << false << Users{};
    QTest::addRow("an object, not a list") << QByteArray(R"({"name":"a","admin":true})") << false << Users{};
    QTest::addRow("not JSON") << QByteArray("[{") << false << Users{};
  }

  void users() {
    QFETCH(QByteArray, json);
    QFETCH(bool, decodes);
    QFETCH(Users, users);
    const std::optional<Users> decoded = ManagedUser::listFromJson(json);
    QCOMPARE(decoded.has_value(), decodes);
    // When decoding fails the users column is not used.
    if (!decoded) return;
    QCOMPARE(*decoded, users);
    for (qsizetype i = 0; i < users.size(); ++i) {
      // QString equality treats null and empty alike, so presence is compared separately for each
      // user.
      QCOMPARE(decoded->at(i).email.isNull(), users[i].email.isNull());
      QCOMPARE(decoded->at(i).s3Access_key.isNull(), users[i].s3Access_key.isNull());
    }
  }

  // An empty email string stays present, unlike a missing or null one.
  void anEmptyEmailIsPresent() {
    const auto decoded = ManagedUser::listFromJson(R"([{"name":"a","admin":false,"email":""}])");
    QVERIFY(decoded && decoded->size() == 1);
    QVERIFY(!decoded->first().email.isNull());
    QVERIFY(decoded->first().email.isEmpty());
  }

  void bindings_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<std::optional<Bindings>>("bindings");
    // Each element maps its folder to its bucket; a folder seen again takes the later bucket.
    QTest::addRow("folder to bucket, a later one replacing an earlier")
        << QByteArray(R"([{"folder":"a","bucket":"x"},{"folder":"b/c","bucket":"y"},{"folder":"a","bucket":"z"}])")
        << std::optional(Bindings{{"a", "z"}, {"b/c", "y"}});
    // Unlike users, an element lacking folder or bucket is skipped rather than failing the list;
    // extra string members are ignored.
    QTest::addRow("elements lacking a member are passed over, other members ignored")
        << QByteArray(R"([{"folder":"a"},{"bucket":"x"},{"folder":"b","bucket":"y","region":"ch"}])")
        << std::optional(Bindings{{"b", "y"}});
    QTest::addRow("empty") << QByteArray("[]") << std::optional(Bindings{});
    // The two folder strings differ in their bytes, yet the expected map holds one key, the later
    // element's, so the decoder treats them as one folder.
    QTest::addRow("a later element spelling the folder otherwise replaces it")
        << QByteArray("[{\"folder\":\"cafe\xcc\x81\",\"bucket\":\"x\"},{\"folder\":\"caf\xc3\xa9\",\"bucket\":\"y\"}]")
        << std::optional(Bindings{{QString::fromUtf8("caf\xc3\xa9"), "y"}});
    // Any value that is not a string, even in a member otherwise ignored, rejects the whole list.
    QTest::addRow("one number value anywhere")
        << QByteArray(R"([{"folder":"a","bucket":"x"},{"folder":"b","bucket":"y","n":1}])")
        << std::optional<Bindings>();
    // A null value rejects the whole list too, unlike the users decoder.
    QTest::addRow("a null value") << QByteArray(R"([{"folder":"a","bucket":null}])") << std::optional<Bindings>();
    QTest::addRow("an element that is not an object") << QByteArray(R"([["a","x"]])") << std::optional<Bindings>();
    QTest::addRow("an object") << QByteArray(R"({"a":"x"})") << std::optional<Bindings>();
    QTest::addRow("not JSON") << QByteArray("nope") << std::optional<Bindings>();
  }

  void bindings() {
    QFETCH(QByteArray, json);
    QFETCH(std::optional<Bindings>, bindings);
    // Compares optionals, so a rejection must give nullopt and not an empty map.
    QCOMPARE(bindingsFromJson(json), bindings);
  }

  void page_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<PageConfig>("page");
    // PageConfig holds handle, title and scene; a well-formed object fills all three.
    QTest::addRow("all three") << QByteArray(R"({"handle":"anna","title":"Per voi","scene":3})")
                               << PageConfig{"anna", "Per voi", 3};
    // A member of the wrong type falls back to its default while the others are kept; a page is
    // never rejected whole.
    QTest::addRow("scene as text: 0, the rest kept")
        << QByteArray(R"({"handle":"anna","title":"T","scene":"3"})") << PageConfig{"anna", "T", 0};
    // A scene that is not a whole number becomes 0; the missing title stays empty.
    QTest::addRow("scene not whole") << QByteArray(R"({"handle":"a","scene":2.5})") << PageConfig{"a", "", 0};
    QTest::addRow("handle as a number, title null")
        << QByteArray(R"({"handle":7,"title":null,"scene":1})") << PageConfig{"", "", 1};
    QTest::addRow("nothing set yet") << QByteArray("{}") << PageConfig{};
    // Anything but a JSON object, including unparsable text, gives the default page.
    QTest::addRow("an array") << QByteArray(R"([{"handle":"a"}])") << PageConfig{};
    QTest::addRow("not JSON") << QByteArray("{") << PageConfig{};
  }

  void page() {
    QFETCH(QByteArray, json);
    QFETCH(PageConfig, page);
    QCOMPARE(PageConfig::fromJson(json), page);
  }

  void publicAddresses() {
    // Without a domain the built-in one is used; with an announced domain the name becomes a
    // subdomain of it, port kept, after https.
    QCOMPARE(bucketEndpoint("mybucket"), QStringLiteral("https://mybucket.s3.kelvo.ch"));
    QCOMPARE(pageAddress("anna"), QStringLiteral("https://anna.transfer.kelvo.ch"));
    // A server that announces its own domains is reached there.
    QCOMPARE(bucketEndpoint("mybucket", "s3.localhost:8443"), QStringLiteral("https://mybucket.s3.localhost:8443"));
    QCOMPARE(pageAddress("anna", "transfer.localhost:8443"), QStringLiteral("https://anna.transfer.localhost:8443"));
  }
};

}  // namespace kelvo

QTEST_GUILESS_MAIN(kelvo::StoreRecordsTest)
#include "store_records_test.moc"
