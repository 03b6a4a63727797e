// The public host names under which the maker's service publishes what a user shares: S3
// buckets made from folders, and personal transfer pages. A server may announce its own domains
// (a self-hosted one, the local demo); they replace the built-in ones when given.
//
//   QString endpoint = bucketEndpoint(QStringLiteral("photos"));   // "https://photos.s3.kelvo.ch"
//   QString page = pageAddress(QStringLiteral("anna"));            // "https://anna.transfer.kelvo.ch"
//   bucketEndpoint("photos", "s3.localhost:8443");                 // "https://photos.s3.localhost:8443"
#pragma once

#include <QString>

namespace kelvo {

// S3_ENDPOINT_DOMAIN is the domain a published bucket's name is the first label of.
inline constexpr char S3_ENDPOINT_DOMAIN[] = "s3.kelvo.ch";

// PAGE_HOST_SUFFIX is what follows a transfer page's handle in the page's host name.
inline constexpr char PAGE_HOST_SUFFIX[] = ".transfer.kelvo.ch";

// bucketEndpoint is the bucket's public endpoint: https, host bucket + "." + S3_ENDPOINT_DOMAIN,
// no path.
// `domain`, when not empty, replaces S3_ENDPOINT_DOMAIN.
inline QString bucketEndpoint(const QString& bucket, const QString& domain = {}) {
  return QStringLiteral("https://") + bucket + u'.' + (domain.isEmpty() ? QLatin1String(S3_ENDPOINT_DOMAIN) : domain);
}

// pageHostSuffix is what follows a handle: "." + `domain`, or PAGE_HOST_SUFFIX without one.
inline QString pageHostSuffix(const QString& domain = {}) {
  return domain.isEmpty() ? QString::fromLatin1(PAGE_HOST_SUFFIX) : u'.' + domain;
}

// pageAddress is the transfer page's address: https, host handle + the suffix, no path.
inline QString pageAddress(const QString& handle, const QString& domain = {}) {
  return QStringLiteral("https://") + handle + pageHostSuffix(domain);
}

}  // namespace kelvo
