#include "engine/quiet_stderr.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace spotra {
namespace {

// Runs `fn` in a child whose standard error is a pipe and returns what reached the pipe.
template <typename Fn>
std::string child_stderr(Fn fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "<no pipe>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    fn();
    std::fflush(stderr);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

void say(const char* text) { (void)!::write(STDERR_FILENO, text, std::char_traits<char>::length(text)); }

TEST(QuietStderrTest, HidesOnlyWhatIsWrittenWhileAnObjectLives) {
  EXPECT_EQ(child_stderr([] {
              say("before\n");
              {
                const QuietStderr outer;
                say("hidden 1\n");
                std::fprintf(stderr, "hidden 2\n");  // buffered text is flushed while still hidden
                {
                  const QuietStderr inner;
                  say("hidden 3\n");
                }
                say("hidden 4\n");  // the outer object still lives
              }
              say("after\n");
              const QuietStderr again;
              say("hidden 5\n");
            }),
            "before\nafter\n");
}

TEST(QuietStderrTest, AProcessWithoutStandardErrorIsLeftAsItIs) {
  const std::string out = child_stderr([] {
    const int saved = ::dup(STDERR_FILENO);
    ::close(STDERR_FILENO);
    { const QuietStderr quiet; }
    // Descriptor 2 was not taken over by /dev/null: the next open file still gets it.
    ::dup2(saved, STDERR_FILENO);
    say("back\n");
  });
  EXPECT_EQ(out, "back\n");
}

}  // namespace
}  // namespace spotra
