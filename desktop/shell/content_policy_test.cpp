/*
 * Checks the policy merge with fixed nonce sources so headers and pages compare as whole strings,
 * plus the random nonce's length and the quoted hash source format.
 */
#include "desktop/shell/content_policy.h"

#include <gtest/gtest.h>

#include "desktop/shell/script_hash.h"

namespace spotra {
namespace {

// The expected sources for "abc" and for empty input, used as the global hashes and again by the
// ScriptHash test.
const std::vector<std::string> HASHES = {"'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='",
                                         "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"};

TEST(ContentPolicy, StartPageGetsSelfAndTheScriptHashes) {
  // The configured policy has no script-src, so one is appended with 'self' before the hashes.
  const PolicedPage page =
      apply_content_policy(CONTENT_SECURITY_POLICY, "<html></html>", HASHES, {}, [] { return std::string("N"); });
  EXPECT_EQ(page.header,
            "default-src 'self'; img-src 'self' asset: asset://localhost data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=' "
            "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(page.html, "<html></html>");
}

TEST(ContentPolicy, NoncesReplacePlaceholdersAndJoinTheirDirective) {
  // Counts calls so each nonce shows the order it was made in: both script placeholders first,
  // then the style one.
  int n = 0;
  const PolicedPage page = apply_content_policy(
      "default-src 'self'; script-src 'self' https://x",
      "<script nonce=\"__SPOTRA_SCRIPT_NONCE__\"></script><script nonce=\"__SPOTRA_SCRIPT_NONCE__\"></script>"
      "<style nonce=\"__SPOTRA_STYLE_NONCE__\"></style>",
      {"'sha256-g'"}, {"'sha256-i'"}, [&] { return "n" + std::to_string(++n); });
  EXPECT_EQ(page.html, "<script nonce=\"n1\"></script><script nonce=\"n2\"></script><style nonce=\"n3\"></style>");
  // An existing script-src keeps its sources and gets no second 'self'; style-src is created.
  EXPECT_EQ(page.header,
            "default-src 'self'; script-src 'self' https://x 'nonce-n1' 'nonce-n2' 'sha256-g' 'sha256-i'; "
            "style-src 'nonce-n3'");
}

TEST(ContentPolicy, RandomNoncesDiffer) {
  const std::string a = random_nonce();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, random_nonce());
}

TEST(ScriptHash, IsTheBase64Sha256InQuotes) {
  EXPECT_EQ(script_hash_source("abc"), HASHES[0]);
  EXPECT_EQ(script_hash_source(""), HASHES[1]);
  // The 8-character "'sha256-" prefix, 44 Base64 characters for the 32-byte digest and a closing
  // quote make 53.
  EXPECT_EQ(script_hash_source("x").size(), 53u);
}

}  // namespace
}  // namespace spotra
