/*
 * Verifies an update archive against a signed text statement. The statement is parsed into its
 * fields, and its first four lines are checked with an Ed25519 signature against a PEM public key.
 * Only after that are its product, archive SHA-256 and version compared with the archive and the
 * installed version. verifyFiles reads the statement from disk in full and maps the archive
 * read-only before passing both to verify. Failures come back as an UpdateFailure naming a stage
 * and a reason; nullopt means every check passed.
 */
#include "gelmora/Legacy/Update/UpdateSignature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "gelmora/update_key.h"
#include "gelmora/version.h"
#include "platform/auth/Fd.h"

namespace gelmora::update {

// Gives the symbolic name followed by the message, e.g. ENOENT becomes "ENOENT (No such file or
// directory)"; "E?" stands in when glibc knows no name for the value.
std::string errnoText(int err) {
  const char* name = strerrorname_np(err);
  return std::string(name ? name : "E?") + " (" + std::strerror(err) + ")";
}

const char* UpdateSignature::builtInKey() { return kGelmoraUpdatePublicKey; }

namespace {

using platform::auth::Fd;

// Opens a regular file without following a final link and reports its size.
std::optional<UpdateFailure> openRegular(const std::string& path, std::size_t cap, Fd& out,
                                         std::size_t& size) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_CLOEXEC
  // keeps the descriptor out of child processes.
  out.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (out.fd < 0) return UpdateFailure{"signature", path + ": " + errnoText(errno)};
  struct stat st {};
  // fstat works on the descriptor already opened, so the type and size checks apply to the very
  // file that will be read.
  if (::fstat(out.fd, &st) != 0) return UpdateFailure{"signature", path + ": " + errnoText(errno)};
  if (!S_ISREG(st.st_mode)) return UpdateFailure{"signature", path + ": not a regular file"};
  // The size cap is checked before any byte is read, so an oversized file never causes an
  // allocation or a mapping.
  if (static_cast<std::uint64_t>(st.st_size) > cap)
    return UpdateFailure{"signature", path + ": larger than " + std::to_string(cap) + " bytes"};
  size = static_cast<std::size_t>(st.st_size);
  return std::nullopt;
}

}  // namespace

// Each digest byte becomes two lowercase hex digits, high nibble first (0xA7 gives "a7"), so
// SHA-256 yields 64 characters in the same form that lowerHex demands of a statement.
std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

namespace {

// Requires the exact length and lowercase digits only, so "A" fails; the value can then be
// compared byte for byte with sha256Hex output.
bool lowerHex(std::string_view s, std::size_t size) {
  return s.size() == size && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Dotted decimal numbers: 1 to 8 of 1 to 9 digits.
bool versionText(std::string_view v) {
  std::size_t parts = 0;
  // Walks the parts between dots: "1.2.3" passes, while "1..2", a trailing "1." and "" each
  // produce an empty part and fail.
  for (std::size_t start = 0;;) {
    const std::size_t dot = v.find('.', start);
    const std::string_view part =
        v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // At most nine digits per part keeps every number below 10^9, so std::stoul in versionNumbers
    // cannot overflow.
    if (part.empty() || part.size() > 9 ||
        part.find_first_not_of("0123456789") != std::string_view::npos || ++parts > 8)
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Expects text that versionText has accepted; "10.2" yields {10, 2}, and the loop ends once start
// steps past the last part.
std::vector<unsigned long> versionNumbers(std::string_view v) {
  std::vector<unsigned long> out;
  for (std::size_t start = 0; start <= v.size();) {
    std::size_t dot = v.find('.', start);
    if (dot == std::string_view::npos) dot = v.size();
    out.push_back(std::stoul(std::string(v.substr(start, dot - start))));
    start = dot + 1;
  }
  return out;
}

}  // namespace

// Compares numerically, part by part, with missing parts counted as zero: "1.10" is newer than
// "1.9", and "1.2" equals "1.2.0".
int compareVersions(std::string_view a, std::string_view b) {
  const auto x = versionNumbers(a), y = versionNumbers(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const unsigned long p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

// Produces exactly the header, product, version and sha256 lines, each ending in a newline, which
// are the bytes parse later treats as the signed part.
std::string UpdateStatement::unsignedText(const std::string& product, const std::string& version,
                                          const std::string& sha256) {
  return std::string(kHeader) + "\nproduct " + product + "\nversion " + version + "\nsha256 " +
         sha256 + "\n";
}

std::optional<UpdateFailure> UpdateStatement::parse(std::string_view text, UpdateStatement& out) {
  auto bad = [](const std::string& why) { return UpdateFailure{"statement", why}; };
  if (text.size() > kMaxBytes) return bad("larger than " + std::to_string(kMaxBytes) + " bytes");
  const char* keys[] = {nullptr, "product ", "version ", "sha256 ", "signature "};
  std::string_view values[5];
  std::size_t pos = 0, signedEnd = 0;
  // Exactly five lines are expected, each ending in '\n', so a last line without a newline counts
  // as missing.
  for (int line = 0; line < 5; ++line) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) return bad("line " + std::to_string(line + 1) + " missing");
    const std::string_view l = text.substr(pos, end - pos);
    if (line == 0) {
      if (l != kHeader) return bad("not an update statement");
    } else {
      const std::string_view key = keys[line];
      // The key must match including its trailing space; the rest of the line is only validated
      // after all five lines are read.
      if (l.substr(0, key.size()) != key)
        return bad("line " + std::to_string(line + 1) + " is not \"" + std::string(key) + "...\"");
      values[line] = l.substr(key.size());
    }
    // The signed part runs through the newline of the sha256 line, so the signature covers the
    // header through the hash but not itself.
    if (line == 3) signedEnd = end + 1;
    pos = end + 1;
  }
  // Nothing may follow the signature line's newline.
  if (pos != text.size()) return bad("text after the signature");
  // Product must be 1 to 255 characters drawn from letters, digits, '.', '-' and '_'.
  if (values[1].empty() || values[1].size() > 255 ||
      values[1].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                  "0123456789.-_") != std::string_view::npos)
    return bad("product is not an identifier");
  if (!versionText(values[2])) return bad("version is not dotted numbers");
  if (!lowerHex(values[3], 64)) return bad("sha256 is not 64 lowercase hex digits");
  if (!lowerHex(values[4], 128)) return bad("signature is not 128 lowercase hex digits");
  // Out is written only after every check has passed, so a rejected statement leaves it unchanged.
  out.product = values[1];
  out.version = values[2];
  out.sha256 = values[3];
  out.signedPart = std::string(text.substr(0, signedEnd));
  out.signature.clear();
  // Decodes the 128 hex digits in pairs into 64 raw bytes ("ff" becomes 0xff); the digits were
  // already validated, so std::stoi cannot throw.
  for (std::size_t i = 0; i < 128; i += 2)
    out.signature += static_cast<char>(std::stoi(std::string(values[4].substr(i, 2)), nullptr, 16));
  return std::nullopt;
}

std::string UpdateSignature::installedVersion() {
  return std::string(kShortVersion) + "." + kBuildVersion;
}

std::optional<UpdateFailure> UpdateSignature::verifySignature(std::string_view data,
                                                              std::string_view signature,
                                                              std::string_view publicKeyPem) {
  // The raw signature length is checked before any key is parsed.
  if (signature.size() != kSize)
    return UpdateFailure{"signature", "signature is " + std::to_string(signature.size()) +
                                          " bytes, not " + std::to_string(kSize)};
  // The PEM text is read through a read-only memory BIO, and each unique_ptr frees its object on
  // every return path.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())), BIO_free);
  if (!bio) return UpdateFailure{"signature", "out of memory"};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // Any key that fails to parse, or that is not Ed25519 (RSA, for example), ends here.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
    return UpdateFailure{"signature", "the built-in key is not an Ed25519 public key"};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is given because Ed25519 signs the whole message in one pass, which is why
  // EVP_DigestVerify takes all of the data at once.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return UpdateFailure{"signature", "verifier set-up failed"};
  const int ok = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Any result other than 1, including negative error codes, is reported as a mismatch.
  if (ok != 1) return UpdateFailure{"signature", "the statement's signature does not match"};
  return std::nullopt;
}

std::optional<UpdateFailure> UpdateSignature::verify(std::string_view archive,
                                                     std::string_view statement,
                                                     std::string_view publicKeyPem,
                                                     std::string_view installed) {
  UpdateStatement st;
  if (auto f = UpdateStatement::parse(statement, st)) return f;
  if (auto f = verifySignature(st.signedPart, st.signature, publicKeyPem)) return f;
  // Only a genuine statement is read further.
  if (st.product != UpdateStatement::kProduct)
    return UpdateFailure{"statement", "for another product (" + st.product + ")"};
  // Hashes the whole archive and compares the result exactly against the lowercase value that
  // parse accepted.
  if (sha256Hex(archive) != st.sha256)
    return UpdateFailure{"statement", "for another archive (SHA-256 differs)"};
  // An empty installed argument means this build's own version is used.
  const std::string current = installed.empty() ? installedVersion() : std::string(installed);
  // Equal versions are refused as well: statement 1.2.0 against installed 1.2 compares as 0 and is
  // rejected.
  if (compareVersions(st.version, current) <= 0)
    return UpdateFailure{"statement",
                         "version " + st.version + " is not newer than the installed " + current};
  return std::nullopt;
}

std::optional<UpdateFailure> UpdateSignature::verifyFiles(const std::string& archivePath,
                                                          const std::string& signaturePath,
                                                          std::string_view publicKeyPem,
                                                          std::string_view installed) {
  Fd sigFd, arcFd;
  std::size_t sigSize = 0, arcSize = 0;
  // One byte over the signature's size is enough to tell a wrong size.
  if (auto f = openRegular(signaturePath, UpdateStatement::kMaxBytes, sigFd, sigSize)) return f;
  std::string sig(sigSize, '\0');
  std::size_t got = 0;
  // read may return fewer bytes than asked; EINTR is retried, and a 0 before sigSize (the file
  // shrank) counts as a short read.
  while (got < sigSize) {
    const ssize_t n = ::read(sigFd.fd, sig.data() + got, sigSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return UpdateFailure{"signature", signaturePath + ": short read"};
    got += static_cast<std::size_t>(n);
  }
  if (auto f = openRegular(archivePath, kMaxArchive, arcFd, arcSize)) return f;
  // mmap refuses a zero length, so an empty archive is verified through an empty view instead.
  if (arcSize == 0) return verify({}, sig, publicKeyPem, installed);
  // A private read-only mapping lets the hash read the archive without copying it into memory.
  void* map = ::mmap(nullptr, arcSize, PROT_READ, MAP_PRIVATE, arcFd.fd, 0);
  if (map == MAP_FAILED) return UpdateFailure{"signature", archivePath + ": " + errnoText(errno)};
  // The view points into the mapping, so the unmap can only happen after verify returns.
  auto result = verify(std::string_view(static_cast<const char*>(map), arcSize), sig, publicKeyPem,
                       installed);
  ::munmap(map, arcSize);
  return result;
}

}  // namespace gelmora::update
