// The names of temporary files: made so that a later run can tell whose they are, and read back
// only in exactly that form.
#include "pairling/temporary_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

TEST(TemporaryName, IsReadBackOnlyInTheFormItIsMadeIn) {
  const std::string host = host_mark("card-reader.local");
  EXPECT_EQ(host.size(), 8U);
  EXPECT_NE(host, host_mark("card-reader.local2"));
  const std::string made = temporary_name(host, 4242, 0x0123456789abcdefULL);
  EXPECT_EQ(made, ".pairling-" + host + "-4242-0123456789abcdef.tmp");
  std::string read_host;
  std::uint64_t read_pid = 0;
  ASSERT_TRUE(read_temporary_name(made, read_host, read_pid));
  EXPECT_EQ(read_host, host);
  EXPECT_EQ(read_pid, 4242U);

  const char* others[] = {
      ".pairling-notes.tmp",
      ".pairling-4242-0123456789abcdef.tmp",             // no host
      ".pairling-0a1b2c3d-4242-0123456789abcde.tmp",     // a digit short
      ".pairling-0a1b2c3d-4242-0123456789ABCDEF.tmp",    // upper case
      ".pairling-0a1b2c3d--0123456789abcdef.tmp",        // no process
      ".pairling-0a1b2c3d-0042-0123456789abcdef.tmp",    // not as a number is written
      ".pairling-0a1b2c3d-42x-0123456789abcdef.tmp",     // not a number
      ".pairling-0a1b2c3d-4242-0123456789abcdef.tmp.x",  // another ending
      "pairling-0a1b2c3d-4242-0123456789abcdef.tmp",     // another start
  };
  for (const char* name : others)
    EXPECT_FALSE(read_temporary_name(name, read_host, read_pid)) << name;
}
