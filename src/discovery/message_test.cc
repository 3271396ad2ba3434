/*
 * Unit tests that pin the wire format of the discovery message. They check the exact encoded text
 * and key order, HTML escaping and UTF-8 repair, round trips and decoding keys in any order,
 * rejection of malformed input, the address cap, and the four-key info decoder. Each test either
 * compares the encoder's output text character for character or inspects the fields of a decoded
 * result.
 */
#include "discovery/message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zl::discovery {
namespace {

// Parses with ordered_json so that iteration follows the key order of the text itself; a test can
// then check order without spelling out the whole string. Throws if `text` is not JSON.
std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  auto j = nlohmann::ordered_json::parse(text);
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(MulticastMessage, EncodesKeysInOrderAndLeavesOutEmptyOnes) {
  MulticastMessage m{.Alias = "laptop",
                     .Version = "1.0",
                     .DeviceModel = "linux",
                     .DeviceType = "desktop",
                     .Fingerprint = "FP",
                     .Port = 23000,
                     .Protocol = "https",
                     .Announce = true,
                     .LocalCode = "123456",
                     .Addresses = {"tcp://10.0.0.1:23000"},
                     .TotalFiles = 3,
                     .TotalSize = 1048576};
  // The expected text follows the fixed key order of the encoder. Download and Type do not appear
  // because they are false and empty; the adjacent raw strings join into one literal.
  EXPECT_EQ(EncodeMulticastMessage(m),
            R"({"alias":"laptop","version":"1.0","deviceModel":"linux","deviceType":"desktop",)"
            R"("fingerprint":"FP","port":23000,"protocol":"https","announce":true,)"
            R"("localCode":"123456","addresses":["tcp://10.0.0.1:23000"],"totalFiles":3,)"
            R"("totalSize":1048576})");

  // A default message shows the only two keys that are always written. Setting Download and Type
  // places them after fingerprint, in their fixed slots.
  MulticastMessage bare;
  EXPECT_EQ(EncodeMulticastMessage(bare), R"({"alias":"","fingerprint":""})");
  bare.Download = true;
  bare.Type = "invite";
  EXPECT_EQ(keysOf(EncodeMulticastMessage(bare)),
            (std::vector<std::string>{"alias", "fingerprint", "download", "type"}));
}

TEST(MulticastMessage, EscapesHtmlCharactersAndRepairsBadUtf8) {
  // The alias mixes the three escaped characters with double quotes, which keep the ordinary \"
  // escape. The fingerprint holds a lone 0xFF byte, which is not valid UTF-8.
  MulticastMessage m{.Alias = "<b>&\"x\"</b>",
                     .Fingerprint = std::string("a\xff"
                                                "b")};
  const auto text = EncodeMulticastMessage(m);
  // The 0xFF byte comes out as EF BF BD, which is U+FFFD in UTF-8.
  EXPECT_EQ(text,
            "{\"alias\":\"\\u003cb\\u003e\\u0026\\\"x\\\"\\u003c/b\\u003e\","
            "\"fingerprint\":\"a\xEF\xBF\xBD"
            "b\"}");
  auto back = DecodeMulticastMessage(text);
  ASSERT_TRUE(back);
  // Only the alias is compared, because the repaired fingerprint no longer equals the original.
  EXPECT_EQ(back->Alias, m.Alias);
}

TEST(MulticastMessage, RoundTripsAndReadsKeysInAnyOrder) {
  // 1LL << 40 (1099511627776) needs more than 32 bits, so the round trip shows that totalSize
  // keeps its 64-bit range.
  MulticastMessage m{.Alias = "a",
                     .Fingerprint = "f",
                     .Port = 1,
                     .Announce = true,
                     .LocalCode = "000001",
                     .Addresses = {"x", "y"},
                     .TotalSize = 1LL << 40};
  // The comparison uses the defaulted operator==, so every field must survive the trip.
  EXPECT_EQ(*DecodeMulticastMessage(EncodeMulticastMessage(m)), m);

  // Keys come out of order, an unknown nested object is skipped, and a null alias stays empty. The
  // later "{}" case decodes to all defaults.
  auto r = DecodeMulticastMessage(
      R"({"totalSize":5,"unknown":{"deep":[1,2]},"fingerprint":"f","alias":null,"port":7})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Fingerprint, "f");
  EXPECT_EQ(r->Alias, "");
  EXPECT_EQ(r->Port, 7);
  EXPECT_EQ(r->TotalSize, 5);
  EXPECT_TRUE(DecodeMulticastMessage("{}"));
}

TEST(MulticastMessage, RejectsEverythingThatIsNotAMessage) {
  // Each case fails a different check: not an object, wrong types, a float port, an unsigned value
  // above INT64_MAX, a non-string list element, invalid UTF-8, a truncated object, and 100000
  // opening brackets that must fail without exhausting the stack.
  const std::string cases[] = {"",
                               "not json",
                               "[]",
                               "null",
                               "42",
                               R"({"alias":5})",
                               R"({"port":"23000"})",
                               R"({"port":1.5})",
                               R"({"totalSize":18446744073709551615})",
                               R"({"announce":"yes"})",
                               R"({"addresses":"tcp://x"})",
                               R"({"addresses":[1]})",
                               "{\"alias\":\"\xff\xfe\"}",
                               R"({"alias":"x")",
                               std::string(100000, '[')};
  // Only the first 40 characters are printed, so the 100000-byte case does not flood the output.
  for (const auto& c : cases) EXPECT_FALSE(DecodeMulticastMessage(c)) << c.substr(0, 40);
}

TEST(MulticastMessage, FourHundredAddressesFromOneHostAreCutToSixteen) {
  std::string list;
  for (int i = 0; i < 400; ++i)
    list += (i ? ",\"tcp://10.0." : "\"tcp://10.0.") + std::to_string(i) + ".1:1\"";
  auto r = DecodeMulticastMessage(R"({"fingerprint":"F","addresses":[)" + list + "]}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Addresses.size(), kMaxAddresses);
  EXPECT_EQ(r->Addresses.front(), "tcp://10.0.0.1:1");
  // The sixteenth entry kept is the one with i = 15.
  EXPECT_EQ(r->Addresses.back(), "tcp://10.0.15.1:1");
  // Entries past the cap are still checked like the others.
  EXPECT_FALSE(DecodeMulticastMessage(R"({"addresses":[)" + list + ",1]}"));
}

TEST(InfoRecord, ReadsOnlyTheFourKeys) {
  auto r = DecodeInfoRecord(R"({"alias":"s","version":"1.0","fingerprint":"F","port":23000,)"
                            R"("localCode":"654321","addresses":[7]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->LocalCode, "654321");
  EXPECT_EQ(r->Port, 23000);
  // The four keys it does read are still type-checked.
  EXPECT_FALSE(DecodeInfoRecord(R"({"port":"x"})"));
}

}  // namespace
}  // namespace zl::discovery
