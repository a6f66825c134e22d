// main() of every test binary. It leaves with fflush + _exit: after the ONNX Runtime library has
// refused an execution provider it can hang in its exit handlers, and a test run must never hang.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}
