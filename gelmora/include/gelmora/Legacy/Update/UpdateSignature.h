#pragma once
// The signed statement beside the update archive ("client.zip.sig"): a few lines naming the
// product, the version and the SHA-256 of the archive, and an Ed25519 signature of those lines
// under the key built into the program. An archive is taken only when its statement verifies,
// names this product, carries the archive's own hash and a version newer than the installed one,
// so an older signed release cannot be installed over a newer one, nor any signed file be
// replayed as another.
//
//   gelmora update statement 1
//   product cn.gelmoras.Gelmoras2
//   version 2.0.0.201
//   sha256 <64 lowercase hex digits>
//   signature <128 lowercase hex digits: the signature of every byte above this line>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "gelmora/Legacy/Update/UpdateFailure.h"

namespace gelmora::update {

struct UpdateStatement {
  static constexpr std::string_view kHeader = "gelmora update statement 1";
  static constexpr std::string_view kProduct = "cn.gelmoras.Gelmoras2";
  static constexpr std::size_t kMaxBytes = 4096;

  std::string product;
  std::string version;     // dotted decimal numbers, at most 8 of at most 9 digits each
  std::string sha256;      // lowercase hex
  std::string signedPart;  // the exact bytes the signature covers
  std::string signature;   // 64 raw bytes

  // Strict: the lines above in that order, nothing more; a clear failure otherwise.
  static std::optional<UpdateFailure> parse(std::string_view text, UpdateStatement& out);
  // The text for these values with a signature over it (the stand-in's and the tests' side).
  static std::string unsignedText(const std::string& product, const std::string& version,
                                  const std::string& sha256);
};

// <0, 0, >0 as a is older than, the same as, or newer than b (both checked dotted numbers;
// missing trailing numbers count as 0).
int compareVersions(std::string_view a, std::string_view b);
// Lowercase hex SHA-256.
std::string sha256Hex(std::string_view bytes);

class UpdateSignature {
 public:
  static constexpr std::size_t kSize = 64;
  static constexpr std::size_t kMaxArchive = std::size_t{512} << 20;

  // The PEM public key the program trusts, and the version it is (short version and build).
  static const char* builtInKey();
  static std::string installedVersion();

  // None when `signature` is a valid Ed25519 signature of `data` under `publicKeyPem`.
  static std::optional<UpdateFailure> verifySignature(std::string_view data,
                                                      std::string_view signature,
                                                      std::string_view publicKeyPem);
  // None when `statement` is a signed statement for exactly `archive` of this product with a
  // version newer than `installed`.
  static std::optional<UpdateFailure> verify(std::string_view archive, std::string_view statement,
                                             std::string_view publicKeyPem = builtInKey(),
                                             std::string_view installed = {});
  // Same over files; the archive is mapped, not copied; both are opened without following a
  // final symlink and must be regular files within their caps.
  static std::optional<UpdateFailure> verifyFiles(const std::string& archivePath,
                                                  const std::string& statementPath,
                                                  std::string_view publicKeyPem = builtInKey(),
                                                  std::string_view installed = {});
};

}  // namespace gelmora::update
