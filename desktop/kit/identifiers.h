// Identifiers of the product that several programs must agree on.
//
// The desktop application, the command-line client and the drive extension each name the same
// secret-store service and the same drive with these strings; changing one strands what the
// others stored.
//
//   QKeychain::ReadPasswordJob job(QString::fromLatin1(driveIdentifier));
#pragma once

namespace kelvo {

// driveIdentifier is the product's reverse-DNS identifier: the secret-store service of the
// session tokens, the identifier of the drive domain and the drive extension's own name.
inline constexpr char driveIdentifier[] = "ch.kelvo.drive";

}  // namespace kelvo
