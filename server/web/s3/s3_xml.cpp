/*
 * Builds S3's XML replies by appending to a string. XmlWriter wraps the output string and escapes
 * element text. ListWriter walks a ListRequest and a ListResult in a fixed element order and picks
 * the v1 or v2 position fields. list_result_xml, location_xml and error_xml add the prolog and the
 * root element around them.
 */
#include "server/web/s3/s3_xml.h"

#include "server/web/http/http_date.h"
#include "server/web/http/request_target.h"

namespace kelvo::server::web {
namespace {

constexpr std::string_view kProlog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// XmlWriter appends elements whose text is escaped; names are this file's constants.
class XmlWriter {
 public:
  // The writer holds a reference, so the string must outlive it.
  explicit XmlWriter(std::string& out) : out_(out) {}

  void element(std::string_view name, std::string_view text) {
    open(name);
    out_ += xml_escape(text);
    close(name);
  }
  // Names are written unescaped; only text passed to element is escaped.
  void open(std::string_view name) { (((out_ += '<') += name) += '>'); }
  void close(std::string_view name) { (((out_ += "</") += name) += '>'); }

 private:
  std::string& out_;
};

// ListWriter renders one listing, URL-encoding the fields S3 encodes when the request asks.
class ListWriter {
 public:
  ListWriter(const ListRequest& request, const ListResult& result, std::string& out)
      : request_(request), result_(result), xml_(out) {}

  // Elements come in this fixed order. All Contents entries are written before any CommonPrefixes.
  void write() {
    xml_.element("Name", result_.bucket);
    xml_.element("Prefix", encoded(request_.prefix));
    if (request_.version == 2) {
      write_v2_position();
    } else {
      write_v1_position();
    }
    xml_.element("MaxKeys", std::to_string(request_.max_keys));
    if (!request_.delimiter.empty()) xml_.element("Delimiter", encoded(request_.delimiter));
    if (request_.url_encoded) xml_.element("EncodingType", "url");
    xml_.element("IsTruncated", result_.truncated ? "true" : "false");
    for (const ListedObject& object : result_.objects) write_object(object);
    for (const std::string& prefix : result_.common_prefixes) {
      xml_.open("CommonPrefixes");
      xml_.element("Prefix", encoded(prefix));
      xml_.close("CommonPrefixes");
    }
  }

 private:
  void write_v2_position() {
    // The continuation token is echoed exactly as sent, only XML-escaped. StartAfter, by contrast,
    // goes through URL encoding when that was requested.
    if (request_.continuation_token) xml_.element("ContinuationToken", *request_.continuation_token);
    if (request_.start_after) xml_.element("StartAfter", encoded(*request_.start_after));
    if (result_.truncated) xml_.element("NextContinuationToken", continuation_token(result_.next_after));
    // KeyCount counts both kinds of entry: 3 objects and 2 common prefixes give 5.
    xml_.element("KeyCount", std::to_string(result_.objects.size() + result_.common_prefixes.size()));
  }

  void write_v1_position() {
    // Marker is always written, and it is empty when the request sent none.
    xml_.element("Marker", encoded(request_.marker.value_or("")));
    // NextMarker appears only for a truncated page listed with a delimiter.
    if (result_.truncated && !request_.delimiter.empty()) xml_.element("NextMarker", encoded(result_.next_after));
  }

  void write_object(const ListedObject& object) {
    xml_.open("Contents");
    xml_.element("Key", encoded(object.key));
    xml_.element("LastModified", iso8601_time(object.mtime));
    xml_.element("ETag", object.etag);
    xml_.element("Size", std::to_string(object.size));
    xml_.element("StorageClass", "STANDARD");
    xml_.close("Contents");
  }

  std::string encoded(std::string_view text) const {
    return request_.url_encoded ? percent_encode(text, true) : std::string(text);
  }

  const ListRequest& request_;
  const ListResult& result_;
  XmlWriter xml_;
};

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        // A raw CR or tab would be normalised away by the reader; keys keep them as references.
        if (static_cast<unsigned char>(c) < 0x20) {
          escaped += "&#" + std::to_string(static_cast<int>(c)) + ';';
        } else {
          escaped.push_back(c);
        }
    }
  }
  return escaped;
}

std::string list_result_xml(const ListRequest& request, const ListResult& result) {
  std::string out(kProlog);
  out += "<ListBucketResult xmlns=\"";
  out += kNamespace;
  out += "\">";
  ListWriter(request, result, out).write();
  out += "</ListBucketResult>";
  return out;
}

std::string location_xml() {
  std::string out(kProlog);
  out += "<LocationConstraint xmlns=\"";
  out += kNamespace;
  // GetBucketLocation's answer is a self-closing, empty LocationConstraint.
  out += "\"/>";
  return out;
}

std::string error_xml(const S3Error& error, std::string_view resource, std::string_view request_id) {
  std::string out(kProlog);
  XmlWriter xml(out);
  // Unlike the other documents, the Error root carries no xmlns attribute.
  xml.open("Error");
  xml.element("Code", s3_code(error.code));
  // An error raised without its own message falls back to S3's standard wording for its code.
  xml.element("Message", error.message.empty() ? s3_message(error.code) : std::string_view(error.message));
  xml.element("Resource", resource);
  xml.element("RequestId", request_id);
  xml.close("Error");
  return out;
}

}  // namespace kelvo::server::web
