// The feed reader: versions, base64, the signature gate and the feed's fields, and what the
// information dictionary must hold before any check is possible.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "feed_signer.h"
#include "updater/feed.h"

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// The feed that the signature tests sign, alter and read back; its version and release page are
// repeated in their expectations and have to change along with it.
const std::string kFeed = R"({"version": "1.5.0", "releasePage": "https://marlo.example/live/1.5.0"})";

}  // namespace

// The rows mark the limits of a version text: one to four components of one to nine ASCII digits,
// separated by single dots. 999999999 passes and the ten-digit 1234567890 does not. Blanks and
// line breaks are refused here, so a caller that tolerates them has to trim first.
TEST(UpdateVersion, ParsesOnlyNumericDottedTexts) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"1", true},         {"1.4", true},      {"1.4.2", true},     {"2.0.0.17", true},    {"007.010", true},
      {"999999999", true}, {"", false},        {"1.", false},       {".1", false},         {"1..2", false},
      {"v1.2", false},     {"1.2-beta", false}, {" 1.2", false},    {"1.2.3.4.5", false},  {"1234567890", false},
      {"1,2", false},      {"-1", false},      {"1.2\n", false},    {"\xd9\xa1.2", false},  // Arabic-Indic one
  };
  for (const auto& c : cases) EXPECT_EQ(updater::Version::parse(c.text).has_value(), c.valid) << '"' << c.text << '"';
  // Leading zeros are accepted and dropped, and the digits are read as decimal: "010" gives 10,
  // not the octal 8.
  EXPECT_THAT(updater::Version::parse("007.010")->components(), ElementsAre(7u, 10u));
}

TEST(UpdateVersion, ComparesComponentsAsNumbers) {
  // Dereferences the result without a check, so it must be given valid texts.
  const auto v = [](const char* t) { return *updater::Version::parse(t); };
  EXPECT_LT(v("1.9"), v("1.10"));  // not a text comparison
  EXPECT_LT(v("1.4.2"), v("1.5"));
  // The shorter version is filled up with zeros: 1 is compared as 1.0.0 with 1.0.1, and the third
  // component decides.
  EXPECT_LT(v("1"), v("1.0.1"));
  EXPECT_EQ(v("1.4"), v("1.4.0"));
  EXPECT_EQ(v("1.4"), v("1.4.0.0"));
  EXPECT_GT(v("2"), v("1.999999999"));
  // The first component that differs decides, however large the later ones are: 999999999 beats
  // 999999998 before the second component is looked at.
  EXPECT_GT(v("999999999.0"), v("999999998.999999999"));
}

// Four characters carry three bytes, and one or two "=" at the end reduce that to two or one. Text
// that strays from this form is refused rather than repaired.
TEST(UpdateFeed, Base64IsStrict) {
  EXPECT_THAT(*updater::decodeBase64("TWFu"), ElementsAre('M', 'a', 'n'));
  EXPECT_THAT(*updater::decodeBase64("TWE="), ElementsAre('M', 'a'));
  EXPECT_THAT(*updater::decodeBase64("TQ=="), ElementsAre('M'));
  // Empty input is a success with zero bytes, not a failure, so callers that need content have to
  // check the length themselves.
  EXPECT_TRUE(updater::decodeBase64("")->empty());
  // The rows cover a wrong length, padding in the wrong place or amount, and characters outside
  // the alphabet. "TR==" is subtler: R stands for 17, binary 010001, and its last four bits belong
  // to no byte and must be zero, as they are in "TQ==".
  for (const char* bad : {"TWF", "TW=u", "T===", "TQ=a", "TR==", "TWE-", "TW\nFu", "TWFu====", "=TWF"}) {
    EXPECT_FALSE(updater::decodeBase64(bad)) << bad;
  }
  // The text is valid base64 but decodes to three bytes.
  EXPECT_FALSE(updater::decodePublicKey("TWFu"));  // not 32 bytes
}

// Runs readFeed with good and spoiled pairs of feed and signature under one public key. The
// signature covers the exact bytes, so even a trailing blank in the feed breaks it.
TEST(UpdateFeed, TheSignatureGatesEverything) {
  testsupport::FeedSigner signer, other;
  const auto key = *updater::decodePublicKey(signer.publicKeyBase64());
  std::string tampered = kFeed;
  // The replacement has the same length and leaves the JSON valid, so the signature is the one
  // thing that can reveal the change.
  tampered.replace(tampered.find("1.5.0"), 5, "9.9.9");
  // A 64-byte signature takes 88 base64 characters plus a line break. Cutting at 88 drops just the
  // break and still passes; cutting at 84 leaves 21 groups, or 63 bytes, and fails. The huge feed
  // comes with an empty signature and is still reported as malformed, so its size is judged before
  // the signature.
  const struct {
    const char* name;
    std::string feed;
    std::string signature;
    std::optional<updater::FeedError> error;
  } cases[] = {
      {"signed", kFeed, signer.sign(kFeed), std::nullopt},
      {"signature without line break", kFeed, signer.sign(kFeed).substr(0, 88), std::nullopt},
      {"signed by another key", kFeed, other.sign(kFeed), updater::FeedError::badSignature},
      {"feed changed after signing", tampered, signer.sign(kFeed), updater::FeedError::badSignature},
      {"one more byte", kFeed + " ", signer.sign(kFeed), updater::FeedError::badSignature},
      {"empty signature", kFeed, "", updater::FeedError::badSignature},
      {"not base64", kFeed, "not a signature", updater::FeedError::badSignature},
      {"signature too short", kFeed, signer.sign(kFeed).substr(0, 84), updater::FeedError::badSignature},
      {"huge signature file", kFeed, std::string(2000, 'A'), updater::FeedError::badSignature},
      {"huge feed", std::string(updater::kMaxFeedBytes + 1, ' '), "", updater::FeedError::malformed},
      {"signed garbage", "not json", signer.sign("not json"), updater::FeedError::malformed},
  };
  for (const auto& c : cases) {
    const auto result = updater::readFeed(c.feed, c.signature, key);
    if (!c.error) {
      // Has to be an assertion that stops the test: std::get throws if the variant holds the other
      // type.
      ASSERT_TRUE(std::holds_alternative<updater::FeedItem>(result)) << c.name;
      EXPECT_EQ(std::get<updater::FeedItem>(result).version.text(), "1.5.0");
      EXPECT_EQ(std::get<updater::FeedItem>(result).releasePage, "https://marlo.example/live/1.5.0");
    } else {
      ASSERT_TRUE(std::holds_alternative<updater::FeedFailure>(result)) << c.name;
      EXPECT_EQ(std::get<updater::FeedFailure>(result).error, *c.error) << c.name;
    }
  }
}

TEST(UpdateFeed, ReadsOnlyWellFormedFeeds) {
  const struct {
    const char* feed;
    const char* reason;  // empty: accepted
  } cases[] = {
      {R"({"version":"2","releasePage":"https://h/x","notes":"later keys are ignored"})", ""},
      {R"([])", "not a JSON object"},
      {R"({"releasePage":"https://h/x"})", "version is missing"},
      {R"({"version":2,"releasePage":"https://h/x"})", "version is missing or not a text"},
      {R"({"version":"2.0-rc1","releasePage":"https://h/x"})", "not a numeric dotted version"},
      {R"({"version":"2"})", "releasePage is missing"},
      {R"({"version":"2","releasePage":"http://h/x"})", "not an https URL"},
      {R"({"version":"2","releasePage":"file:///etc/passwd"})", "not an https URL"},
      {R"({"version":"2","releasePage":"https://user:pw@h/x"})", "not an https URL"},
      {R"({"version":"2","releasePage":"https://h/x y"})", "not an https URL"},
      {R"({"version":"2","releasePage":"https://"})", "not an https URL"},
      {R"({"version":"2","releasePage":"https:///h/x"})", "not an https URL"},
      {R"({"version":"2","releasePage":"https:/h/x"})", "not an https URL"},
      {R"({"version":"2","releasePage":"HTTPS://h/x"})", "not an https URL"},
      {R"({"version":"2","releasePage":"https://h\\@evil/x"})", "not an https URL"},
      {R"j({"version":"2","releasePage":"javascript:alert(1)"})j", "not an https URL"},
      {R"({"version":"2","releasePage":"https://h/x")", "not JSON"},
  };
  for (const auto& c : cases) {
    const auto result = updater::parseFeed(c.feed);
    // The accepting row needs its own branch, since an empty substring would match the reason of a
    // failure just as well.
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(std::holds_alternative<updater::FeedItem>(result)) << c.feed;
    } else {
      ASSERT_TRUE(std::holds_alternative<updater::FeedFailure>(result)) << c.feed;
      EXPECT_THAT(std::get<updater::FeedFailure>(result).reason, HasSubstr(c.reason)) << c.feed;
    }
  }
}

TEST(UpdateFeed, ConfigurationNeedsEveryKey) {
  testsupport::FeedSigner signer;
  // The version has a blank before it and a line break after it. Version::parse refuses both, so
  // feedConfiguration has to trim the value, as the expected "1.4.2" below shows.
  const foundation::Dictionary complete = {
      {updater::kFeedURLInfoKey, "https://updates.marlo.example/live/feed.json"},
      {updater::kFeedPublicKeyInfoKey, signer.publicKeyBase64()},
      {updater::kShortVersionInfoKey, " 1.4.2\n"},
  };
  const auto config = updater::feedConfiguration(&complete);
  ASSERT_TRUE(config);
  // The signature's URL is the feed's with ".sig" appended. With a query or fragment the suffix
  // would land behind that part and not on the path; such feed URLs are refused in the table
  // below.
  EXPECT_EQ(config->signatureURL, "https://updates.marlo.example/live/feed.json.sig");
  EXPECT_EQ(config->currentVersion.text(), "1.4.2");
  EXPECT_EQ(config->publicKey, *updater::decodePublicKey(signer.publicKeyBase64()));

  // A missing dictionary gives no configuration, just like an incomplete one.
  EXPECT_FALSE(updater::feedConfiguration(nullptr));
  // Each row spoils one key of the complete dictionary. The 31-byte key encodes to 44 characters,
  // exactly as many as a 32-byte one, so the decoded size has to be checked and not the length of
  // the text.
  const struct {
    const char* name;
    const char* key;
    std::optional<foundation::Value> value;  // none: the key is removed
  } spoilers[] = {
      {"no feed", updater::kFeedURLInfoKey, std::nullopt},
      {"no key", updater::kFeedPublicKeyInfoKey, std::nullopt},
      {"no version", updater::kShortVersionInfoKey, std::nullopt},
      {"http feed", updater::kFeedURLInfoKey, foundation::Value("http://updates.marlo.example/feed.json")},
      {"feed with a query", updater::kFeedURLInfoKey, foundation::Value("https://u.example/feed.json?x=1")},
      {"feed with a fragment", updater::kFeedURLInfoKey, foundation::Value("https://u.example/feed.json#x")},
      {"feed with userinfo", updater::kFeedURLInfoKey, foundation::Value("https://a:b@u.example/feed.json")},
      {"key of 31 bytes", updater::kFeedPublicKeyInfoKey,
       foundation::Value(testsupport::FeedSigner::base64(reinterpret_cast<const unsigned char*>("0123456789012345678901234567890"), 31))},
      {"key not a text", updater::kFeedPublicKeyInfoKey, foundation::Value(true)},
      {"numeric version", updater::kShortVersionInfoKey, foundation::Value(1.4)},
      {"version with a suffix", updater::kShortVersionInfoKey, foundation::Value("1.4.2 beta")},
  };
  for (const auto& s : spoilers) {
    // A fresh copy for each row keeps the spoilers apart; otherwise a refusal could come from an
    // earlier row's damage.
    auto info = complete;
    if (s.value) {
      info[s.key] = *s.value;
    } else {
      info.erase(s.key);
    }
    EXPECT_FALSE(updater::feedConfiguration(&info)) << s.name;
  }
}
