#include "engine/quiet_stderr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/file_io.h"
#include "common/testing/temp_dir.h"

namespace spotra {
namespace {

// A new file `file` opened for writing, as a descriptor: on Windows by its UTF-16 name (the C
// runtime would read a narrow name in the ANSI code page, and miss a temporary folder outside it).
int create_for_writing(const std::filesystem::path& file) {
#ifdef _WIN32
  return ::_wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC, _S_IREAD | _S_IWRITE);
#else
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
#endif
}

// Runs `fn` with descriptor 2 on a fresh file and returns what reached the file.
template <typename Fn>
std::string captured_stderr(Fn fn) {
  testing::TempDir dir;
  const std::filesystem::path file = dir / "stderr.txt";
  std::fflush(stderr);
  const int real = ::dup(STDERR_FILENO);
  const int capture = create_for_writing(file);
  if (real < 0 || capture < 0 || ::dup2(capture, STDERR_FILENO) < 0) return "<no capture>";
  ::close(capture);
  fn();
  std::fflush(stderr);
  ::dup2(real, STDERR_FILENO);
  ::close(real);
  auto bytes = read_file(file);
  if (!bytes.ok()) return bytes.message();
  // The Windows C runtime writes a text-mode descriptor's line feeds as CR LF; the lines are what count.
  std::string text;
  for (uint8_t b : *bytes) {
    if (b != '\r') text += static_cast<char>(b);
  }
  return text;
}

void say(const char* text) {
  (void)!::write(STDERR_FILENO, text, static_cast<unsigned>(std::char_traits<char>::length(text)));
}

TEST(QuietStderrTest, HidesOnlyWhatIsWrittenWhileAnObjectLives) {
  EXPECT_EQ(captured_stderr([] {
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
              {
                const QuietStderr again;
                say("hidden 5\n");
              }
            }),
            "before\nafter\n");
}

TEST(QuietStderrTest, AProcessWithoutStandardErrorIsLeftAsItIs) {
  const std::string out = captured_stderr([] {
    const int saved = ::dup(STDERR_FILENO);
    ::close(STDERR_FILENO);
    { const QuietStderr quiet; }
    // Descriptor 2 was not taken over by the null device: the next new descriptor gets it.
    EXPECT_EQ(::dup(saved), STDERR_FILENO);
    ::close(saved);
    say("back\n");
  });
  EXPECT_EQ(out, "back\n");
}

}  // namespace
}  // namespace spotra
