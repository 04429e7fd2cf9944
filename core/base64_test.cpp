/*
 * Checks that decoding undoes encoding and that malformed text is refused with a message.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace nubo {
namespace {

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0 to 256 reach every remainder modulo three, so each padding form is exercised.
  for (std::size_t n = 0; n <= all.size(); n += 1) {
    std::string in = all.substr(0, n);
    auto out = base64Decode(base64Encode(in));
    ASSERT_TRUE(out.has_value()) << n;
    ASSERT_EQ(in, *out);
  }
  EXPECT_EQ("Zm9vYg==", base64Encode("foob"));
  EXPECT_EQ("+/8=", base64Encode("\xfb\xff"));
}

TEST(Base64, RejectsMalformedText) {
  // "-_8=" is the URL-safe spelling of "+/8=", whose first two characters this alphabet lacks.
  for (const char* bad :
       {"Zm9vYg", "Zm9vY===", "Zm9v!g==", "Zg==Zg==", "Z===", "-_8=", "Zm9vYg=x"}) {
    SCOPED_TRACE(bad);
    std::string err;
    EXPECT_FALSE(base64Decode(bad, &err).has_value());
    EXPECT_NE("", err);
  }
}

}  // namespace
}  // namespace nubo
