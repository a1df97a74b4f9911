/*
 * Checks, from a table of bodies, that addressFromText returns an address only when the text holds
 * exactly one and nothing else but surrounding white space.
 */
#include <gtest/gtest.h>

#include "network/ip_text.hpp"

namespace veloway::network {
namespace {

// A body and the address it must give; nullopt means the body must be rejected.
struct AddressCase {
  std::string body;
  std::optional<std::string> want;
};

class AddressFromText : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressFromText, AcceptsOnlyOneBareAddress) {
  EXPECT_EQ(addressFromText(GetParam().body), GetParam().want);
}

// Accepted text keeps its spelling, so upper-case hex digits stay. The zero-byte row needs its
// length of 16 (11 + 1 + 4): otherwise the literal would end after the address and be accepted.
INSTANTIATE_TEST_SUITE_P(
    Bodies, AddressFromText,
    ::testing::Values(AddressCase{"203.0.113.7", "203.0.113.7"}, AddressCase{" \t203.0.113.7\r\n", "203.0.113.7"},
                      AddressCase{"2001:DB8::1\n", "2001:DB8::1"},  // kept as written
                      AddressCase{"::ffff:192.0.2.1", "::ffff:192.0.2.1"}, AddressCase{"", std::nullopt},
                      AddressCase{" \n ", std::nullopt}, AddressCase{"203.0.113", std::nullopt},
                      AddressCase{"203.0.113.256", std::nullopt}, AddressCase{"203.0.113.07", std::nullopt},
                      AddressCase{"203.0.113.7 198.51.100.1", std::nullopt},
                      AddressCase{std::string("203.0.113.7\0junk", 16), std::nullopt},
                      AddressCase{"fe80::1%eth0", std::nullopt}, AddressCase{"<html>203.0.113.7</html>", std::nullopt},
                      AddressCase{"example.com", std::nullopt}));

}  // namespace
}  // namespace veloway::network
