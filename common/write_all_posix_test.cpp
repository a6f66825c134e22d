// write_all on pipes: a buffer larger than the pipe holds arrives whole and in order; a closed
// descriptor is the system's error.
#include "common/write_all.h"

#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace spotra {
namespace {

TEST(WriteAll, ABufferLargerThanThePipeArrivesWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string sent(1 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  const Status written = write_all(fds[1], sent);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(written.ok()) << written.message();
  EXPECT_EQ(received, sent);
}

TEST(WriteAll, AClosedDescriptorIsTheSystemsError) {
  EXPECT_EQ(write_all(-1, "abc").message(), "Bad file descriptor (os error 9)");
  EXPECT_TRUE(write_all(-1, "").ok()) << "nothing to write writes nothing";
}

}  // namespace
}  // namespace spotra
