// The signed statement beside the update archive: only a statement signed under the trusted key,
// naming this product, the archive's own SHA-256 and a version newer than the installed one lets
// an archive through; the statement's text is read strictly.
#include <gtest/gtest.h>

#include "UpdateTestSupport.h"
#include "gelmora/Legacy/Update/UpdateSignature.h"
#include "standin/UpdatePackage.h"

using gelmora::update::compareVersions;
using gelmora::update::UpdateSignature;
using gelmora::update::UpdateStatement;
using standin::UpdatePackage;
using namespace update_test;

namespace {

const std::string kArchive = UpdatePackage::zip(UpdatePackage::release({{"lib/a.so", "abc"}}));
const std::string kInstalled = "2.0.0.200";
const std::string kProduct = "cn.gelmoras.Gelmoras2";

TEST(UpdateSignature, OnlyAStatementOfThisArchiveProductAndANewerVersionPasses) {
  // key is the test public key as PEM. verify answers an empty failure when the statement passes.
  const std::string key = UpdatePackage::testPublicKeyPem();
  const std::string good = UpdatePackage::statement(kArchive, "2.0.0.201");
  EXPECT_FALSE(UpdateSignature::verify(kArchive, good, key, kInstalled));
  // "2.1" passes: it has only two parts, and its second part 1 beats 0.
  EXPECT_FALSE(UpdateSignature::verify(kArchive, UpdatePackage::statement(kArchive, "2.1"), key,
                                       kInstalled));

  std::string flippedArchive = kArchive;
  // One bit is flipped in the middle byte. The statement's signature is still good, but its
  // SHA-256 no longer names this archive.
  flippedArchive[flippedArchive.size() / 2] ^= 0x01;
  std::string flippedVersion = good;
  flippedVersion[flippedVersion.find("2.0.0.201") + 8] = '9';  // re-dated after signing
  std::string flippedSig = good;
  // This is the third character after "signature ". Toggling it between '0' and '1' keeps the text
  // parseable, so only verification fails.
  char& digit = flippedSig[flippedSig.find("signature ") + 12];
  digit = digit == '0' ? '1' : '0';
  // "2.0.0.200.0" counts as the same version, since a missing part equals zero.
  struct Case {
    const char* name;
    std::string archive, statement, cause;
  } cases[] = {
      {"an older version", kArchive, UpdatePackage::statement(kArchive, "2.0.0.199"), "not newer"},
      {"an older release", kArchive, UpdatePackage::statement(kArchive, "1.9.9.999"), "not newer"},
      {"the same version", kArchive, UpdatePackage::statement(kArchive, "2.0.0.200"), "not newer"},
      {"the same version, shorter", kArchive, UpdatePackage::statement(kArchive, "2.0.0.200.0"),
       "not newer"},
      {"another product", kArchive,
       UpdatePackage::statement(kArchive, "2.0.0.201", "cn.other.Product"), "another product"},
      {"a statement for another archive", kArchive,
       UpdatePackage::statement(kArchive + "x", "2.0.0.201"), "another archive"},
      {"bit flipped in the archive", flippedArchive, good, "another archive"},
      {"version changed after signing", kArchive, flippedVersion, "does not match"},
      {"bit flipped in the signature", kArchive, flippedSig, "does not match"},
      {"another key", kArchive,
       UpdatePackage::statement(kArchive, "2.0.0.201", kProduct, UpdatePackage::otherKeyPath()),
       "does not match"},
      {"a bare signature of the archive", kArchive, UpdatePackage::sign(kArchive),
       "not an update statement"},
      {"empty statement", kArchive, "", "line 1 missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must fail, and the expected cause must appear in f->cause.
    auto f = UpdateSignature::verify(c.archive, c.statement, key, kInstalled);
    ASSERT_TRUE(f);
    EXPECT_NE(f->cause.find(c.cause), std::string::npos) << f->cause;
  }
}

TEST(UpdateSignature, TheStatementIsReadStrictly) {
  const std::string good = UpdatePackage::statement(kArchive, "2.0.0.201");
  UpdateStatement st;
  // parse fills st and answers empty on success. signedPart must equal unsignedText of product,
  // version and hash, which is exactly the text the signature covers; the decoded signature is 64
  // bytes.
  ASSERT_FALSE(UpdateStatement::parse(good, st));
  EXPECT_EQ(st.product, kProduct);
  EXPECT_EQ(st.version, "2.0.0.201");
  EXPECT_EQ(st.sha256, sha256(kArchive));
  EXPECT_EQ(st.signature.size(), 64u);
  EXPECT_EQ(st.signedPart, UpdateStatement::unsignedText(kProduct, "2.0.0.201", sha256(kArchive)));

  // This replaces the first occurrence of from in the good statement. Each use below names text
  // present in it.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string text, cause;
  } cases[] = {
      {"another header", replaced("statement 1", "statement 2"), "not an update statement"},
      {"lines swapped", replaced("product ", "version "), "line 2"},
      {"no last newline", good.substr(0, good.size() - 1), "line 5 missing"},
      {"a line more", good + "extra\n", "text after"},
      {"carriage returns", replaced("\nversion", "\r\nversion"), "product"},
      {"product with a space", replaced(kProduct, "cn.gelmoras Gelmoras2"), "product"},
      {"empty product", replaced(kProduct, ""), "product"},
      {"version with a letter", replaced("2.0.0.201", "2.0.0.2a1"), "version"},
      {"version with an empty part", replaced("2.0.0.201", "2..0.201"), "version"},
      {"version too long a number", replaced("2.0.0.201", "2.0.0.1234567890"), "version"},
      {"version of 9 parts", replaced("2.0.0.201", "1.1.1.1.1.1.1.1.1"), "version"},
      {"upper-case hash", replaced(sha256(kArchive), "A" + sha256(kArchive).substr(1)), "sha256"},
      {"short hash", replaced(sha256(kArchive), sha256(kArchive).substr(1)), "sha256"},
      {"short signature", good.substr(0, good.size() - 3) + "\n", "signature"},
      {"too large", std::string(5000, 'x'), "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = UpdateStatement::parse(c.text, st);
    ASSERT_TRUE(f);
    // Every parse failure is reported under the step "statement".
    EXPECT_EQ(f->step, "statement");
    EXPECT_NE(f->cause.find(c.cause), std::string::npos) << f->cause;
  }

  // compareVersions answers 1, 0 or -1 and compares the parts as numbers, left to right. "10.0"
  // beats "9.9" numerically, not as text, and "1.999999999" loses to "2" on the first part.
  const struct {
    const char *a, *b;
    int order;
  } versions[] = {{"2.0.0.201", "2.0.0.200", 1},
                  {"2.0.0.200", "2.0.0.200", 0},
                  {"2.0", "2.0.0.0", 0},
                  {"2.0.1", "2.0.0.999", 1},
                  {"10.0", "9.9", 1},
                  {"1.999999999", "2", -1}};
  for (const auto& v : versions) EXPECT_EQ(compareVersions(v.a, v.b), v.order) << v.a << " " << v.b;
}

TEST(UpdateSignature, FilesAreReadWithoutFollowingLinksAndTheBuiltInKeyIsTheTestKeyByDefault) {
  TempDir dir;
  const std::string arc = dir.path + "/client.zip", sig = arc + ".sig";
  writeFile(arc, kArchive);
  writeFile(sig, UpdatePackage::statement(kArchive));
  // Test builds trust the stand-in's key (the build warns when no key is given).
  if (std::string(UpdateSignature::builtInKey())
          .find(UpdatePackage::testPublicKeyPem().substr(27, 40)) == std::string::npos)
    GTEST_SKIP() << "configured with another update key";
  // The stand-in's default is the next build of the one running.
  EXPECT_FALSE(UpdateSignature::verifyFiles(arc, sig));

  // An empty statement file fails parsing with a missing line.
  writeFile(dir.path + "/empty.sig", "");
  auto f = UpdateSignature::verifyFiles(arc, dir.path + "/empty.sig");
  ASSERT_TRUE(f);
  EXPECT_NE(f->cause.find("missing"), std::string::npos) << f->cause;

  // A statement for the installed version itself is refused as not newer.
  writeFile(dir.path + "/same.sig",
            UpdatePackage::statement(kArchive, UpdateSignature::installedVersion()));
  f = UpdateSignature::verifyFiles(arc, dir.path + "/same.sig");
  ASSERT_TRUE(f);
  EXPECT_NE(f->cause.find("not newer"), std::string::npos) << f->cause;

  std::filesystem::create_symlink(arc, dir.path + "/link.zip");
  // A link to the good archive is refused with ELOOP even though its target would pass. A missing
  // archive fails as well.
  f = UpdateSignature::verifyFiles(dir.path + "/link.zip", sig);
  ASSERT_TRUE(f);
  EXPECT_NE(f->cause.find("ELOOP"), std::string::npos) << f->cause;
  EXPECT_TRUE(UpdateSignature::verifyFiles(dir.path + "/missing.zip", sig));
}

}  // namespace
