// The model folder shared and squeezed, against a real nginx on 127.0.0.1: two programs
// (spotra_download_runner, each one back-end's download) filling one folder, where one runs and
// the other is told at once, and a folder on a small file system that runs out of space in the
// middle of a file, where the part file keeps what was written and the download completes once
// there is room.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/file_contents.h"
#include "common/testing/temp_dir.h"
#include "desktop/testing/nginx_server.h"

extern char** environ;

namespace spotra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr uint64_t SIZE_A = 1000;
constexpr uint64_t SIZE_B = 96 * 1024;

std::string pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 17 + i / 256) & 0xff);
  return bytes;
}
const std::string A = pattern(SIZE_A, 1);
const std::string B = pattern(SIZE_B, 2);

const std::string DONE = "model:done {}";
const std::string RUNNING = R"(model:error {"message":"a download is already in progress"})";

// One download in a program of its own, filling the model folder below `data_home` from
// `base_url`; its events are read line by line from its standard output. Killed when destroyed.
class DownloadProgram {
 public:
  DownloadProgram(const fs::path& data_home, const std::string& base_url) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view var(*e);
      if (!var.starts_with("XDG_DATA_HOME=") && !var.starts_with("SPOTRA_MODEL_BASE_URL=")) env.emplace_back(var);
    }
    env.push_back("XDG_DATA_HOME=" + data_home.string());
    env.push_back("SPOTRA_MODEL_BASE_URL=" + base_url);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string files[] = {"a.bin:" + std::to_string(SIZE_A), "b.bin:" + std::to_string(SIZE_B)};
    char* argv[] = {const_cast<char*>(SPOTRA_DOWNLOAD_RUNNER), files[0].data(), files[1].data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (::posix_spawn(&pid_, SPOTRA_DOWNLOAD_RUNNER, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
  }
  ~DownloadProgram() {
    kill();
    if (out_) std::fclose(out_);
  }
  DownloadProgram(const DownloadProgram&) = delete;
  DownloadProgram& operator=(const DownloadProgram&) = delete;

  bool started() const { return pid_ > 0 && out_; }
  // The next event line, or nothing once the program has closed its output.
  std::optional<std::string> next_line() {
    char* line = nullptr;
    size_t capacity = 0;
    const ssize_t n = ::getline(&line, &capacity, out_);
    std::optional<std::string> text;
    if (n > 0) text = std::string(line, static_cast<size_t>(n) - (line[n - 1] == '\n' ? 1 : 0));
    std::free(line);
    return text;
  }
  // Reads lines up to and including the first that starts with `prefix`; false when the output
  // ended first.
  bool read_until(std::string_view prefix) {
    while (auto line = next_line()) {
      if (line->starts_with(prefix)) return true;
    }
    return false;
  }
  // The lines still to come, once the program has closed its output.
  std::vector<std::string> rest() {
    std::vector<std::string> lines;
    while (auto line = next_line()) lines.push_back(*line);
    return lines;
  }
  // Waits for the end; the exit status, or -1 when it did not exit normally.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool running() {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  // Ends the program as a crash would.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

class ModelDownloadFolderTest : public ::testing::Test {
 protected:
  ModelDownloadFolderTest()
      : server(
            "    location /slow/ { limit_rate 32k; }\n"
            "    location /slower/ { limit_rate 4k; }\n") {
    const auto mtime = fs::file_time_type::clock::now() - std::chrono::hours(1);  // one validator for all copies
    for (const char* tree : {"", "/slow", "/slower"}) {
      const fs::path folder = server.www().string() + tree + "/models/sam3";
      fs::create_directories(folder);
      std::ofstream(folder / "a.bin", std::ios::binary) << A;
      std::ofstream(folder / "b.bin", std::ios::binary) << B;
      fs::last_write_time(folder / "a.bin", mtime);
      fs::last_write_time(folder / "b.bin", mtime);
    }
  }
  void SetUp() override { ASSERT_TRUE(server.start()) << server.error(); }

  std::string url(const std::string& tree) const { return server.url(tree + "/models/sam3"); }
  fs::path dir() const { return data_home / "com.korvane.spotra" / "models" / "sam3"; }
  std::string content(const std::string& name) const { return testing::file_contents(dir() / name); }
  // Every model file in place, regular, with its listed size and bytes; no part file left.
  void expect_complete() {
    for (const auto& [name, bytes] : {std::pair{"a.bin", A}, std::pair{"b.bin", B}}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(fs::symlink_status(dir() / name).type(), fs::file_type::regular);
      EXPECT_EQ(fs::file_size(dir() / name), bytes.size());
      EXPECT_TRUE(content(name) == bytes);
      EXPECT_FALSE(fs::exists(dir() / (std::string(name) + ".part")));
    }
  }

  testing::NginxServer server;
  testing::TempDir root;
  const fs::path data_home = root / "local";
};

// One program downloads slowly; a second one started meanwhile is told at once and touches
// nothing. The first one is then killed in the middle of a file: the lock goes with it, and a
// third program resumes the part file and completes the folder.
TEST_F(ModelDownloadFolderTest, ASecondProgramIsToldAtOnceWhileOneDownloads) {
  DownloadProgram first(data_home, url("/slower"));
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.read_until("model:progress")) << "the first program ended before b.bin arrived";

  const auto asked = std::chrono::steady_clock::now();
  DownloadProgram second(data_home, url(""));
  ASSERT_TRUE(second.started());
  EXPECT_THAT(second.rest(), ElementsAre(RUNNING));
  EXPECT_EQ(second.wait(), 1);
  const auto answered_in = std::chrono::steady_clock::now() - asked;
  // The first one needs about 24 s for b.bin: still at it means the second did not wait for it.
  EXPECT_TRUE(first.running()) << "the second program was answered only after the first ended";
  std::printf("second program answered in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(answered_in).count()));

  first.kill();
  const std::string part = content("b.bin.part");
  ASSERT_GT(part.size(), 0u);
  ASSERT_LT(part.size(), SIZE_B);
  EXPECT_TRUE(part == B.substr(0, part.size())) << "the part file holds other bytes than the file's first";

  DownloadProgram third(data_home, url(""));
  ASSERT_TRUE(third.started());
  const auto lines = third.rest();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), DONE);
  EXPECT_EQ(third.wait(), 0);
  expect_complete();
  EXPECT_EQ(server.access_lines().back(), "/models/sam3/b.bin \"bytes=" + std::to_string(part.size()) + "-\" 206");
}

// Two programs started at the same moment on an empty folder: one downloads, the other is told;
// never do both write the same part file.
TEST_F(ModelDownloadFolderTest, TwoProgramsStartedTogetherDownloadOnce) {
  DownloadProgram one(data_home, url("/slow"));
  DownloadProgram two(data_home, url("/slow"));
  ASSERT_TRUE(one.started() && two.started());
  const auto one_lines = one.rest();
  const auto two_lines = two.rest();
  ASSERT_FALSE(one_lines.empty());
  ASSERT_FALSE(two_lines.empty());
  EXPECT_THAT((std::vector{one_lines.back(), two_lines.back()}), UnorderedElementsAre(DONE, RUNNING));
  EXPECT_THAT((std::vector{one.wait(), two.wait()}), UnorderedElementsAre(0, 1));
  expect_complete();
  // Each file was asked for once, whole.
  EXPECT_THAT(server.access_lines(2),
              ElementsAre("/slow/models/sam3/a.bin \"-\" 200", "/slow/models/sam3/b.bin \"-\" 200"));
}

// A small file system mounted over the model folder, in a mount namespace of this test's thread
// (so that nothing of it outlives the test, whatever happens). Each kind is made by a command.
struct SmallFileSystem {
  const char* what;
  std::string mount_command;  // "{image}" and "{dir}" stand for an image file and the folder
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The bytes still free at `path` (for root, reserved blocks included).
uint64_t free_bytes(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
}

// Out of space in the middle of b.bin: the run ends with the system's text, a.bin is complete, the
// part file holds the first bytes of b.bin and nothing else, and once the space is freed the next
// run asks for the rest and completes the file.
TEST_F(ModelDownloadFolderTest, RunningOutOfDiskSpaceKeepsThePartFileAndResumesOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of our own here: " << std::strerror(errno);
  }
  const SmallFileSystem kinds[] = {
      {"tmpfs", "mount -t tmpfs -o size=256k tmpfs '{dir}'"},
      // ext4 reserves blocks as it takes each write (delayed allocation): the error comes from the
      // write, not from the flush.
      {"ext4 on a loop device",
       "truncate -s 1M '{image}' && mkfs.ext4 -q -F -m 0 -O ^has_journal '{image}' && mount -o loop '{image}' '{dir}'"},
  };
  std::vector<std::string> skipped;
  for (const SmallFileSystem& kind : kinds) {
    SCOPED_TRACE(kind.what);
    testing::TempDir image_dir;
    fs::remove_all(dir());
    fs::create_directories(dir());
    const std::string command = replace_all(replace_all(kind.mount_command, "{image}", (image_dir / "fs.img").string()),
                                            "{dir}", dir().string()) +
                                " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      skipped.push_back(std::string(kind.what) + " (" + command + " failed)");
      continue;
    }
    // Room for a.bin and some 40 KiB of b.bin.
    const uint64_t filler = free_bytes(dir()) - 40 * 1024;
    {
      const int fd = ::open((dir() / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(filler)), 0);
      ::close(fd);
    }
    const size_t seen = server.access_lines().size();
    {
      DownloadProgram full(data_home, url(""));
      EXPECT_THAT(full.rest(), ElementsAre(R"x(model:error {"message":"No space left on device (os error 28)"})x"));
      EXPECT_EQ(full.wait(), 1);
    }
    EXPECT_TRUE(content("a.bin") == A);
    const std::string part = content("b.bin.part");
    EXPECT_GT(part.size(), 0u);
    EXPECT_LT(part.size(), SIZE_B);
    EXPECT_TRUE(part == B.substr(0, part.size())) << "the part file holds other bytes than the file's first";
    EXPECT_FALSE(fs::exists(dir() / "b.bin"));

    fs::remove(dir() / "filler");
    {
      DownloadProgram roomy(data_home, url(""));
      const auto lines = roomy.rest();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), DONE);
      EXPECT_EQ(roomy.wait(), 0);
    }
    expect_complete();
    const auto lines = server.access_lines(seen + 3);
    EXPECT_THAT(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end()),
                ElementsAre("/models/sam3/a.bin \"-\" 200", "/models/sam3/b.bin \"-\" 200",
                            "/models/sam3/b.bin \"bytes=" + std::to_string(part.size()) + "-\" 206"));
    EXPECT_EQ(::umount2(dir().c_str(), MNT_DETACH), 0) << std::strerror(errno);
  }
  if (skipped.size() == std::size(kinds)) GTEST_SKIP() << "no small file system could be mounted";
  for (const std::string& s : skipped) std::printf("not tried: %s\n", s.c_str());
}

}  // namespace
}  // namespace spotra
