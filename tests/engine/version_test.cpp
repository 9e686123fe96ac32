#include <korvane/version.h>

#include <gtest/gtest.h>

#include <string>

// The library reports the version its headers were generated with, and the
// numeric macros spell the same version as the string.
TEST(Version, LibraryAndHeadersAgree) {
  ASSERT_NE(korvane::version(), nullptr);
  EXPECT_EQ(std::string(korvane::version()), KORVANE_VERSION_STRING);

  const std::string parts = std::to_string(KORVANE_VERSION_MAJOR) + "." +
                            std::to_string(KORVANE_VERSION_MINOR) + "." +
                            std::to_string(KORVANE_VERSION_PATCH);
  EXPECT_EQ(parts, KORVANE_VERSION_STRING);
  EXPECT_EQ(KORVANE_VERSION,
            KORVANE_VERSION_MAJOR * 10000 + KORVANE_VERSION_MINOR * 100 + KORVANE_VERSION_PATCH);
}
