// f28up_version: the project's one version number, as the build defines it.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "f28upgrade.h"

namespace {

TEST(LibraryVersion, IsTheProjectVersion) {
  ASSERT_NE(f28up_version(), nullptr);
  EXPECT_STREQ(f28up_version(), F28UP_PROJECT_VERSION);
}

TEST(LibraryVersion, IsThreeNumbers) {
  EXPECT_TRUE(std::regex_match(std::string(f28up_version()), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")))
      << f28up_version();
}

TEST(LibraryVersion, IsOneStaticText) {
  // One text for the process, which a host may keep: the same pointer at every call.
  const char* first = f28up_version();
  EXPECT_EQ(f28up_version(), first);
  EXPECT_EQ(std::strlen(first), std::strlen(F28UP_PROJECT_VERSION));
}

}  // namespace
