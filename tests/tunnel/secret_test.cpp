// The secret's text form, the invite code and the key derivations.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>

#include "base/random.hpp"
#include "tunnel/secret.hpp"

namespace veloway::tunnel {
namespace {

// Copies the listed bytes to the front of a default Secret. std::copy does not look at the room in
// the destination, so the list must not be longer than `bytes`.
Secret secretOf(std::initializer_list<uint8_t> bytes) {
  Secret s;
  std::copy(bytes.begin(), bytes.end(), s.bytes.begin());
  return s;
}

// 00 01 02 ... 0f; its text holds both an O and an I, the letters users mistype.
const Secret kCounting = secretOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
// 16 bytes are 128 bits, and 26 characters of 5 bits hold 130, so the last character carries 3
// bits of the secret and 2 zero bits. Here the last byte 0f ends in 111, which is padded to 11100
// = 28, the character '4'.
constexpr std::string_view kCountingText = "AAAQEAYEAUDAOCAJBIFQYDIOB4";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes from 0x80 up.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Goes over the input once and never looks again at what it put in. `to` may be longer than the
// one character it replaces, as with the two UTF-8 bytes of the dotless i.
std::string replaceAll(std::string s, char from, std::string_view to) {
  std::string out;
  for (char c : s) {
    if (c == from) out.append(to);
    else out.push_back(c);
  }
  return out;
}

TEST(SecretText, IsTwentySixBase32Characters) {
  struct Case {
    Secret secret;
    std::string_view text;
  };
  // With every bit set, the first 25 characters are 31 = '7', and the last one is again 11100 =
  // '4' because of its two padding bits.
  const Case cases[] = {
      {Secret{}, "AAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {kCounting, kCountingText},
      {secretOf({255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}),
       "77777777777777777777777774"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.secret.String(), c.text);
    auto back = secretFromText(c.text);
    // Stops the test on a failed read, since the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.secret);
  }
}

// Guards against a generator that returns a constant or leaves the bytes at their default. Two
// random 128-bit values are equal too rarely to make this test flaky.
TEST(SecretText, FreshSecretsDifferAndUseTheAlphabet) {
  const Secret a = NewSecret();
  const Secret b = NewSecret();
  EXPECT_NE(a, b);
  EXPECT_NE(a, Secret{});
  for (const Secret& s : {a, b}) {
    const std::string text = s.String();
    EXPECT_EQ(text.size(), 26u);
    // npos means that no character lies outside the alphabet. That also rules out the '=' that
    // base32 padding would add.
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << text;
  }
}

TEST(SecretText, MalformedTextIsInvalid) {
  // The length has to be exact, not just sufficient: 27 characters carry 135 bits, more than the
  // 128 needed, and are still refused. Lower case is refused here too, although ParseInvite
  // accepts it, so tidying up user input is not the job of secretFromText.
  const std::string_view cases[] = {
      "",
      "AAAQEAYEAUDAOCAJBIFQYDIOB",    // 25 characters
      "AAAQEAYEAUDAOCAJBIFQYDIOB4A",  // 27 characters
      "AAAQEAYEAUDAOCAJBIFQYDIOB4AA", // 28 characters: 17 bytes
      "aaaqeayeaudaocajbifqydiob4",   // lower case
      "AAAQEAYEAUDA0CAJBIFQYDIOB4",   // digit zero
  };
  for (std::string_view text : cases) {
    auto got = secretFromText(text);
    ASSERT_FALSE(got.has_value()) << text;
    // is() checks which error it is, and the next line its wording. Either could change without
    // the other.
    EXPECT_TRUE(got.error().is(errInviteInvalid)) << text;
    EXPECT_EQ(got.error().message(), "invite code is invalid");
  }
}

TEST(Invite, FormatThenParseGivesBackTheSameParts) {
  struct Case {
    std::string_view roomKey, relayURL, wantInvite, wantRelay;
  };
  const std::string s(kCountingText);
  const Case cases[] = {
      {"ABCD-EFGH", "https://relay.example.com", "ABCD-EFGH-AAAQEAYEAUDAOCAJBIFQYDIOB4@relay.example.com",
       "https://relay.example.com"},
      {"ABCD-EFGH", "", "ABCD-EFGH-AAAQEAYEAUDAOCAJBIFQYDIOB4", ""},
      {"WXYZ-2345", "http://127.0.0.1:8787", "WXYZ-2345-AAAQEAYEAUDAOCAJBIFQYDIOB4@http://127.0.0.1:8787",
       "http://127.0.0.1:8787"},
      {"QRST-UV67", "https://relay.example.com/base", "QRST-UV67-AAAQEAYEAUDAOCAJBIFQYDIOB4@relay.example.com/base",
       "https://relay.example.com/base"},
  };
  for (const auto& c : cases) {
    const std::string invite = FormatInvite(c.roomKey, kCounting, c.relayURL);
    EXPECT_EQ(invite, c.wantInvite);
    auto got = ParseInvite(invite);
    ASSERT_TRUE(got.has_value()) << invite << ": " << got.error().message();
    EXPECT_EQ(got->roomKey, c.roomKey);
    EXPECT_EQ(got->secret, kCounting);
    EXPECT_EQ(got->relayURL, c.wantRelay);
  }
}

// Covers secrets that the fixed examples do not contain. The failure message prints the secret's
// text, so that a failing random value can be repeated.
TEST(Invite, FreshSecretsRoundTrip) {
  for (int i = 0; i < 50; ++i) {
    const Secret s = NewSecret();
    auto got = ParseInvite(FormatInvite("MNOP-QR23", s, "https://r.example"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->secret, s) << s.String();
  }
}

// What users paste: everything here must read as room ABCD-EFGH with the
// counting secret.
TEST(Invite, ToleratesWhatUsersPaste) {
  const std::string s(kCountingText);
  struct Case {
    std::string name, input, wantRelay;
  };
  const Case cases[] = {
      {"lower case", lower("ABCD-EFGH-" + s + "@Relay.Example.com"), "https://relay.example.com"},
      {"split over lines", "ABCD-EFGH-\n" + s.substr(0, 13) + "\r\n" + s.substr(13), ""},
      {"spaces and dashes inside", "  AB CD -- EF GH - " + s.substr(0, 4) + " " + s.substr(4, 9) + "-" + s.substr(13) + "\t",
       ""},
      {"ignored digits and punctuation", "ABCD8-EFGH9-" + s + ".", ""},
      {"Unicode spaces around", "\xC2\xA0\t ABCD-EFGH-" + s + "@relay.example.com\xE3\x80\x80\xC2\xA0\n",
       "https://relay.example.com"},
      {"dotless i typed for I", "abcd-efgh-" + replaceAll(lower(s), 'i', "\xC4\xB1"), ""},
      {"spaces around the relay", "ABCD-EFGH-" + s + " @  relay.example.com ", "https://relay.example.com"},
      {"other scheme kept", "ABCD-EFGH-" + s + "@wss://relay.example.com", "wss://relay.example.com"},
      {"scheme anywhere counts", "ABCD-EFGH-" + s + "@relay.example.com/?u=http://x", "relay.example.com/?u=http://x"},
      {"further @ belong to the relay", "ABCD-EFGH-" + s + "@user@relay.example.com@x", "https://user@relay.example.com@x"},
  };
  for (const auto& c : cases) {
    auto got = ParseInvite(c.input);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->roomKey, "ABCD-EFGH") << c.name;
    EXPECT_EQ(got->secret, kCounting) << c.name;
    EXPECT_EQ(got->relayURL, c.wantRelay) << c.name;
  }
}

TEST(Invite, ReportsTheFirstFailingCheck) {
  const std::string s(kCountingText);
  const std::string missing = "invite code is incomplete: the relay address after @ is missing";
  const std::string incomplete = "invite code is incomplete: paste the full code from the host";
  const std::string notInvite = "this is not an invite code";
  struct Case {
    std::string name, input, want;
  };
  // A missing relay is reported before a broken code, as "AB@ \t" shows. The counting text has two
  // O and two I, so typing either as a digit leaves 32 of the 34 characters. Codes that are too
  // long also count as incomplete. The dash matters for a bare room key: "ABCD-EFGH" with a relay
  // is an incomplete invite, "ABCDEFGH" is none.
  const Case cases[] = {
      {"empty", "", incomplete},
      {"only white space", " \n\t\xC2\xA0", incomplete},
      {"O typed as zero", "ABCD-EFGH-" + replaceAll(s, 'O', "0"), incomplete},
      {"I typed as one", "ABCD-EFGH-" + replaceAll(s, 'I', "1"), incomplete},
      {"one character short", "ABCD-EFGH-" + s.substr(1), incomplete},
      {"35 characters", "ABCD-EFGH-" + s + "A", incomplete},
      {"far too long", "ABCD-EFGH-" + s + s, incomplete},
      {"relay part only spaces", "ABCD-EFGH-" + s + "@   ", missing},
      {"bare @", "ABCD-EFGH-" + s + "@", missing},
      {"@ with Unicode spaces", "ABCD-EFGH-" + s + "@\xC2\xA0\xE2\x80\x83", missing},
      {"broken code and missing relay", "AB@ \t", missing},
      {"only @", "@", missing},
      {"relay given but code short", "ABCD-EFGH@relay.example.com", incomplete},
      {"a chat line", "hello world", notInvite},
      {"one word", "nonsense", notInvite},
      {"a word before a relay", "hello@relay.example.com", notInvite},
      {"room key without its dash", "ABCDEFGH", notInvite},
  };
  for (const auto& c : cases) {
    auto got = ParseInvite(c.input);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    // The expected error is chosen by the expected message, so a row names only its text. A row
    // with a fourth message would be checked against errInviteIncomplete until it gets a branch
    // here.
    const Error& want = c.want == missing ? errInviteRelayMissing : c.want == notInvite ? errNotAnInvite : errInviteIncomplete;
    EXPECT_TRUE(got.error().is(want)) << c.name;
  }
}

// Known answers computed outside this code base (Python's hmac module and
// `openssl kdf ... HKDF`, `openssl pkey -pubout`) for the counting secret.
TEST(Derive, MatchesIndependentlyComputedValues) {
  struct Case {
    std::string_view label, hex;
  };
  // Host and partner each derive these from the shared secret on their own, so a changed label or
  // derivation would keep ends of different builds apart. These fixed values make such a change
  // fail here.
  const Case cases[] = {
      {kIdentityLabel, "65ee9514b5da3a3be14dd2155aafcc9bf87eb1e0fb24296e9177cd41d0038987"},
      {kProofLabel, "1f2f6e89603a093080c1adafc889e72c7e8f17ef4e846c649e7d96986e31e7ee"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexEncode(derive(kCounting, c.label)), c.hex) << c.label;
  // One label under two secrets has to give two values: the result depends on the secret and not
  // on the label alone.
  EXPECT_NE(derive(kCounting, kIdentityLabel), derive(Secret{}, kIdentityLabel));
}

TEST(Derive, HostKeyIsEd25519FromTheIdentitySeed) {
  const HostKey key = hostKey(kCounting);
  const std::string hex = hexEncode(key);
  // The host key is 64 bytes: the first 32, or 64 hex digits, are the Ed25519 seed, and the rest
  // is the public key. The seed is the value derived above with kIdentityLabel.
  EXPECT_EQ(hex.substr(0, 64), "65ee9514b5da3a3be14dd2155aafcc9bf87eb1e0fb24296e9177cd41d0038987");
  EXPECT_EQ(hex.substr(64), "5b13a8c86391e6fb202c7b0c83a75d3a85b3195480ba913d0de9abceb49b816b");
  // hostPublicKey has to agree with the second half of the key, which the line before compared
  // with a value computed elsewhere.
  EXPECT_EQ(hexEncode(hostPublicKey(key)), hex.substr(64));
  EXPECT_NE(hostPublicKey(hostKey(NewSecret())), hostPublicKey(key));
}

}  // namespace
}  // namespace veloway::tunnel
