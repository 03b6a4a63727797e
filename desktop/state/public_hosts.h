// The public host names under which the maker's service publishes what a user shares: S3
// buckets made from folders, and personal transfer pages.
//
//   QString endpoint = bucketEndpoint(QStringLiteral("photos"));   // "https://photos.s3.kelvo.ch"
//   QString page = pageAddress(QStringLiteral("anna"));            // "https://anna.transfer.kelvo.ch"
#pragma once

#include <QString>

namespace kelvo {

// S3_ENDPOINT_DOMAIN is the domain a published bucket's name is the first label of.
inline constexpr char S3_ENDPOINT_DOMAIN[] = "s3.kelvo.ch";

// PAGE_HOST_SUFFIX is what follows a transfer page's handle in the page's host name.
inline constexpr char PAGE_HOST_SUFFIX[] = ".transfer.kelvo.ch";

// bucketEndpoint is the bucket's public endpoint: https, host bucket + "." + S3_ENDPOINT_DOMAIN,
// no path.
inline QString bucketEndpoint(const QString& bucket) {
  return QStringLiteral("https://") + bucket + u'.' + QLatin1String(S3_ENDPOINT_DOMAIN);
}

// pageAddress is the transfer page's address: https, host handle + PAGE_HOST_SUFFIX, no path.
inline QString pageAddress(const QString& handle) {
  return QStringLiteral("https://") + handle + QLatin1String(PAGE_HOST_SUFFIX);
}

}  // namespace kelvo
