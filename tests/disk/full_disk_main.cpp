// The test binary of the full-disk tests. It enters a mount namespace of its own before anything
// else (a thread would make that impossible), so each test can mount a small tmpfs that no other
// process sees. This main() takes the place of GoogleTest's own.
#include <gtest/gtest.h>

#include "tests/disk/small_disk.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  (void)nubo::test::enterOwnMountNamespace();
  return RUN_ALL_TESTS();
}
