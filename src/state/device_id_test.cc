#include "state/device_id.h"

#include <gtest/gtest.h>

#include <set>

#include "state/pairing_code.h"

namespace zl::state {
namespace {

TEST(Luhn32, MatchesHandComputedCheckCharacters) {
  const std::pair<std::string_view, char> cases[] = {
      {"AAAAAAAAAAAAA", 'A'},  // sum 0
      {"BBBBBBBBBBBBB", 'N'},  // seven times 1, six times 2: sum 19, check 13
      {"B", '7'},              // sum 1, check 31
      {"BA", '6'},             // the second character from the end counts double
      {"B-?a", '7'},           // characters outside the alphabet are skipped
      {"", 'A'},
      // 7 at factor 2: 62 -> 1 + 30 = 31, check 1.
      {"7A", 'B'},
  };
  for (auto [in, want] : cases) EXPECT_EQ(luhn32(in), want) << in;
}

TEST(DeviceID, ZeroIdentityIsAllA) {
  DeviceID zero;
  EXPECT_TRUE(zero.IsEmpty());
  EXPECT_EQ(zero.String(), "AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA");
  EXPECT_EQ(zero.Short(), "AAAAAAA");
}

TEST(DeviceID, TextFormHasChecksumsAndGroups) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (const DeviceID& id : {DeviceID(bytes), DeviceID::FromDer("some certificate")}) {
    const std::string text = id.String();
    ASSERT_EQ(text.size(), 63u);
    std::string joined;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((i + 1) % 8 == 0) {
        EXPECT_EQ(text[i], '-') << text << " at " << i;
      } else {
        EXPECT_TRUE((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= '2' && text[i] <= '7'))
            << text;
        joined += text[i];
      }
    }
    ASSERT_EQ(joined.size(), 56u);
    for (std::size_t block = 0; block < 4; ++block) {
      EXPECT_EQ(joined[block * 14 + 13], luhn32(joined.substr(block * 14, 13))) << text;
    }
    EXPECT_EQ(id.Short(), text.substr(0, 7));
    EXPECT_FALSE(id.IsEmpty());
  }
}

TEST(DeviceID, EncodesBase32MostSignificantBitsFirst) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 0xff;   // "74" then A...
  bytes[31] = 0x01;  // the last byte's lowest bit lands in the 52nd character as "Q" (16)
  const std::string text = DeviceID(bytes).String();
  EXPECT_EQ(text.substr(0, 2), "74");
  std::string joined;
  for (char c : text) {
    if (c != '-') joined += c;
  }
  EXPECT_EQ(joined[54], 'Q');  // 52nd base32 character: block 4, position 13
}

TEST(DeviceID, EqualityAndBytes) {
  DeviceID a = DeviceID::FromDer("x");
  DeviceID b = DeviceID::FromDer("x");
  DeviceID c = DeviceID::FromDer("y");
  EXPECT_TRUE(a.Equal(b));
  EXPECT_FALSE(a.Equal(c));
  auto bytes = a.Bytes();
  bytes[0] ^= 1;
  EXPECT_TRUE(a.Equal(b)) << "Bytes() must be a copy";
  // SHA-256("x") starts with 2d 71 16 42.
  EXPECT_EQ(a.Bytes()[0], 0x2d);
  EXPECT_EQ(a.Bytes()[1], 0x71);
}

TEST(PairingCode, IsAlwaysSixDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string code = localcode::Generate();
    ASSERT_EQ(code.size(), 6u) << code;
    for (char c : code) ASSERT_TRUE(c >= '0' && c <= '9') << code;
    seen.insert(code);
  }
  EXPECT_GT(seen.size(), 1900u);  // not a constant or a tiny range
}

}  // namespace
}  // namespace zl::state
