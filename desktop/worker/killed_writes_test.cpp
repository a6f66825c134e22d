// The desktop back-end killed (SIGKILL) at random moments of its exports and batches, often right
// while a cut-out is being written: it leaves no temporary file and no half-written cut-out in the
// output folder. Each run is a fresh start of this test program that queues the work and is killed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/image_codecs.h"
#include "common/testing/killed_writes.h"
#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"
#include "desktop/backend/app_state.h"
#include "desktop/testing/fake_app.h"
#include "desktop/testing/fake_clipboard.h"
#include "desktop/testing/invoke_handler.h"

extern char** environ;

namespace spotra {
namespace {

namespace fs = std::filesystem;

// One instance per word: 20 cut-outs per image.
constexpr char PROMPT[] = "a b c d e f g h i j k l m n o p q r s t";

// The child half of the test below, run only when it starts it: queues exports ("export") or
// batches ("batch") of photo.png in the folder SPOTRA_TEST_KILL_DIR into its folder "out", then
// waits to be killed.
TEST(KilledDesktopWrites, DISABLED_Child) {
  const char* work = std::getenv("SPOTRA_TEST_KILL_WORK");
  const char* dir_text = std::getenv("SPOTRA_TEST_KILL_DIR");
  if (!work || !dir_text) GTEST_SKIP() << "started by KilledDesktopWrites.LeaveNoTemporaryFile only";
  const fs::path dir = dir_text;
  testing::FakeServices services;
  testing::RecordingSink sink;
  testing::FakeClipboard clipboard;
  services.set_env("SPOTRA_MODEL_DIR", (fs::path(SPOTRA_TEST_MODELS) / "fp16").string());
  services.set_env("SPOTRA_CPU", "1");
  const AppHandle app{&services, &sink, segment_engine_loader(), &clipboard};
  auto started = setup_app(app);
  ASSERT_OK(started);
  auto call = [&](std::string_view name, const nlohmann::json& args) {
    auto answer = invoke_handler({&services, &sink, nullptr}, *started->state, name, args);
    ASSERT_TRUE(answer && answer->ok()) << name;
  };
  const std::string photo = (dir / "photo.png").string();
  const std::string out = (dir / "out").string();
  std::vector<int> all(20);
  for (int i = 0; i < 20; ++i) all[i] = i;
  if (std::string(work) == "export") {
    call("open_image", {{"path", photo}});
    call("segment_text", {{"text", PROMPT}});
    for (int i = 0; i < 50; ++i) {
      call("export_cutout", {{"indices", all}, {"dest", out + "/cut.png"}, {"crop", true}, {"separate", true}});
      call("export_cutout", {{"indices", all}, {"dest", out + "/whole.png"}, {"crop", false}, {"separate", false}});
    }
  } else {
    for (int i = 0; i < 50; ++i) call("batch_run", {{"paths", {photo}}, {"text", PROMPT}, {"outDir", out}});
  }
  std::this_thread::sleep_for(std::chrono::minutes(2));  // the parent kills it long before
  std::_Exit(3);
}

// Starts the child half with `work` on `dir`; its output goes nowhere. Its temporary folder is
// `dir`/tmp, so that what the killed child leaves there goes with `dir`.
pid_t start_child(const std::string& work, const fs::path& dir) {
  const std::string program = fs::read_symlink("/proc/self/exe").string();
  fs::create_directories(dir / "tmp");
  std::vector<std::string> env_strings = {"SPOTRA_TEST_KILL_WORK=" + work, "SPOTRA_TEST_KILL_DIR=" + dir.string(),
                                          "TMPDIR=" + (dir / "tmp").string()};
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=KilledDesktopWrites.DISABLED_Child";
  std::string also = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv{const_cast<char*>(program.c_str()), also.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

TEST(KilledDesktopWrites, LeaveNoTemporaryFile) {
  testing::TempDir dir;
  // A noisy photo-sized image: each cut-out takes a while to compress.
  constexpr uint32_t W = 1000, H = 750;
  RgbImage photo{W, H, PixelVector(size_t{W} * H * 3)};
  std::mt19937 rng(31);
  for (auto& v : photo.pixels) v = static_cast<uint8_t>(rng());
  ASSERT_OK(write_image(dir / "photo.png", photo));
  const fs::path out = dir / "out";
  fs::create_directory(out);
  struct Case {
    const char* work;
    int runs;
  };
  for (const Case& c : {Case{"export", 15}, Case{"batch", 15}}) {
    int caught_writing = 0;
    for (int run = 0; run < c.runs; ++run) {
      SCOPED_TRACE(::testing::Message() << c.work << " run " << run);
      const pid_t pid = start_child(c.work, dir.path());
      ASSERT_GT(pid, 0);
      bool caught = false;
      testing::wait_for_kill_moment(pid, out, 1000, rng, caught);
      ::kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed: " << status;
      caught_writing += caught;
      EXPECT_EQ(testing::leftover_problems(out), std::vector<std::string>{});
    }
    std::printf("%s: %d of %d kills came while a cut-out was being written\n", c.work, caught_writing, c.runs);
    EXPECT_GT(caught_writing, 0) << c.work;
  }
}

}  // namespace
}  // namespace spotra
