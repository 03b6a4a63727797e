/*
 * Checks the XML sent to S3 clients: escaping, ListBucketResult in its V1 and V2 forms, url
 * encoding of names, and the location and error documents. The expectations are whole strings, so
 * the order of elements, and which ones are left out when unset, are both tested.
 */
#include "server/web/s3/s3_xml.h"

#include <gtest/gtest.h>

namespace kelvo::server::web {
namespace {

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";

// One truncated page holding one object and one common prefix, whose names need the &, < and >
// escapes in every element they reach.
ListResult photos_page() {
  ListResult result;
  result.bucket = "photos";
  // Fields in the order the expectation shows: key, size, modification time in Unix seconds
  // (1255369830 renders as 2009-10-12T17:50:30.000Z), and the ETag with its own quotes.
  result.objects = {{"a&b.jpg", 434234, 1255369830, "\"fba9dede5f27731c9771645a39863328\""}};
  result.common_prefixes = {"2024 <x>/"};
  result.truncated = true;
  // next_after is the last entry on the page, here the common prefix; NextMarker or the next token
  // is made from it.
  result.next_after = "2024 <x>/";
  return result;
}

// Objects come before common prefixes, the ETag's quotes become &quot;, and StorageClass reads
// STANDARD.
constexpr std::string_view kPhotosContents =
    "<Contents><Key>a&amp;b.jpg</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified>"
    "<ETag>&quot;fba9dede5f27731c9771645a39863328&quot;</ETag><Size>434234</Size>"
    "<StorageClass>STANDARD</StorageClass></Contents>"
    "<CommonPrefixes><Prefix>2024 &lt;x&gt;/</Prefix></CommonPrefixes>";

TEST(S3XmlTest, EscapesMarkupAndControlCharacters) {
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  // Carriage return, newline, tab and other control bytes become numeric references, so an XML
  // parser's line-end normalization cannot change them.
  EXPECT_EQ(xml_escape("line\r\n\tend\x01"), "line&#13;&#10;&#9;end&#1;");
  EXPECT_EQ(xml_escape("\xC3\xA8 plain"), "\xC3\xA8 plain");
}

// V2 echoes ContinuationToken and StartAfter, builds NextContinuationToken from next_after, and
// counts KeyCount 2: the object plus the prefix.
TEST(S3XmlTest, ListsVersion2WithTokens) {
  ListRequest request;
  request.version = 2;
  request.delimiter = "/";
  request.max_keys = 2;
  request.continuation_token = "k1.YQ";
  request.start_after = "a";
  const std::string expected = std::string(kHead) +
                               "<Name>photos</Name><Prefix></Prefix><ContinuationToken>k1.YQ</ContinuationToken>"
                               "<StartAfter>a</StartAfter><NextContinuationToken>" +
                               continuation_token("2024 <x>/") +
                               "</NextContinuationToken><KeyCount>2</KeyCount><MaxKeys>2</MaxKeys>"
                               "<Delimiter>/</Delimiter><IsTruncated>true</IsTruncated>" +
                               std::string(kPhotosContents) + "</ListBucketResult>";
  EXPECT_EQ(list_result_xml(request, photos_page()), expected);
}

// version is left at its default, which the expectation shows to be V1: Marker appears even when
// empty, and NextMarker carries next_after.
TEST(S3XmlTest, ListsVersion1WithMarkers) {
  ListRequest request;
  request.delimiter = "/";
  request.max_keys = 2;
  const std::string expected = std::string(kHead) +
                               "<Name>photos</Name><Prefix></Prefix><Marker></Marker>"
                               "<NextMarker>2024 &lt;x&gt;/</NextMarker><MaxKeys>2</MaxKeys>"
                               "<Delimiter>/</Delimiter><IsTruncated>true</IsTruncated>" +
                               std::string(kPhotosContents) + "</ListBucketResult>";
  EXPECT_EQ(list_result_xml(request, photos_page()), expected);

  // Without a delimiter neither NextMarker nor Delimiter is written, matching S3, which returns
  // NextMarker only when a delimiter is given.
  request.delimiter.clear();
  const std::string without_delimiter = list_result_xml(request, photos_page());
  EXPECT_EQ(without_delimiter.find("<NextMarker>"), std::string::npos);
  EXPECT_EQ(without_delimiter.find("<Delimiter>"), std::string::npos);
}

// KeyCount 0, MaxKeys at its default of 1000, IsTruncated false, and no token, delimiter or
// Contents.
TEST(S3XmlTest, AnEmptyFinalPageSaysOnlyWhatWasAsked) {
  ListRequest request;
  request.version = 2;
  request.prefix = "none/";
  ListResult result;
  result.bucket = "photos";
  const std::string expected = std::string(kHead) +
                               "<Name>photos</Name><Prefix>none/</Prefix><KeyCount>0</KeyCount><MaxKeys>1000</MaxKeys>"
                               "<IsTruncated>false</IsTruncated></ListBucketResult>";
  EXPECT_EQ(list_result_xml(request, result), expected);
}

// Names are percent-encoded with "/" left as it is: a space gives %20, + gives %2B, < and > give
// %3C and %3E, and & gives %26.
TEST(S3XmlTest, UrlEncodingCoversKeysPrefixesDelimiterAndMarkers) {
  ListRequest request;
  request.prefix = "a b/";
  request.delimiter = "/";
  request.url_encoded = true;
  request.marker = "a b/+";
  ListResult result = photos_page();
  const std::string v1 = list_result_xml(request, result);
  const std::string_view v1_expected[] = {
      "<Prefix>a%20b/</Prefix>",
      "<Marker>a%20b/%2B</Marker>",
      "<NextMarker>2024%20%3Cx%3E/</NextMarker>",
      "<Delimiter>/</Delimiter>",
      "<EncodingType>url</EncodingType>",
      "<Key>a%26b.jpg</Key>",
      "<Prefix>2024%20%3Cx%3E/</Prefix>",
  };
  for (const std::string_view element : v1_expected) EXPECT_NE(v1.find(element), std::string::npos) << element;

  // In V2, StartAfter is encoded too, the continuation token comes back exactly as sent, and
  // Marker is dropped even though it is still set.
  request.version = 2;
  request.start_after = "\xC3\xA8";
  request.continuation_token = "k1.w6g";
  const std::string v2 = list_result_xml(request, result);
  EXPECT_NE(v2.find("<StartAfter>%C3%A8</StartAfter>"), std::string::npos);
  EXPECT_NE(v2.find("<ContinuationToken>k1.w6g</ContinuationToken>"), std::string::npos);
  EXPECT_EQ(v2.find("<Marker>"), std::string::npos);
}

// An empty LocationConstraint is how S3 names its default region.
TEST(S3XmlTest, LocationAndErrorDocuments) {
  EXPECT_EQ(location_xml(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"/>");
  EXPECT_EQ(error_xml(S3Error{S3ErrorCode::NoSuchKey, "The specified key does not exist."}, "/photos/a&b.jpg",
                      "4442587FB7D0A2F9"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message>"
            "<Resource>/photos/a&amp;b.jpg</Resource><RequestId>4442587FB7D0A2F9</RequestId></Error>");
  // An empty message falls back to the code's own wording.
  const std::string denied = error_xml(S3Error{S3ErrorCode::AccessDenied, ""}, "/photos", "1");
  EXPECT_NE(denied.find("<Code>AccessDenied</Code><Message>Access Denied</Message>"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::server::web
