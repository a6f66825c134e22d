#include "desktop/shell/instance_guard.h"

#include <gtest/gtest.h>

#include <future>

#include "common/testing/map_environment.h"

namespace spotra {
namespace {
namespace fs = std::filesystem;

TEST(Handover, RoundTripsAndRejectsBrokenMessages) {
  const Handover h{"/home/u/work", {"spotra_desktop_app", "", "a\0b", "\xff"}};
  auto back = decode_handover(encode_handover(h));
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, h);
  const std::string bytes = encode_handover(h);
  for (size_t cut : {size_t{0}, size_t{3}, bytes.size() - 1}) {
    EXPECT_FALSE(decode_handover(bytes.substr(0, cut)).ok()) << cut;
  }
}

TEST(RuntimeFolder, FromXdgOrTmp) {
  EXPECT_EQ(
      instance_runtime_folder(MapEnvironment(std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", "/run/user/5"}})),
      "/run/user/5");
  const fs::path fallback = "/tmp/spotra-" + std::to_string(::getuid());
  EXPECT_EQ(
      instance_runtime_folder(MapEnvironment(std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", "relative"}})),
      fallback);
  EXPECT_EQ(instance_runtime_folder(MapEnvironment()), fallback);
}

class InstanceGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("spotra_instance_" + std::to_string(::getpid()));
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(InstanceGuardTest, SecondCopyHandsOverToTheFirst) {
  auto first = InstanceClaim::claim(folder_, "com.example.t", Handover{"/a", {}});
  ASSERT_TRUE(first.ok()) << first.message();
  ASSERT_TRUE(first->guard);
  EXPECT_FALSE(first->guard->accept_handover());  // nobody waiting

  const Handover second_args{"/work/dir", {"prog", "--flag", "/img.png"}};
  auto second =
      std::async(std::launch::async, [&] { return InstanceClaim::claim(folder_, "com.example.t", second_args); });
  std::optional<Handover> got;
  for (int i = 0; i < 200 && !got; ++i) {
    got = first->guard->accept_handover();
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, second_args);
  auto claimed = second.get();
  ASSERT_TRUE(claimed.ok()) << claimed.message();
  EXPECT_FALSE(claimed->guard);  // handed over: this copy ends

  // Another identifier is another program.
  auto other = InstanceClaim::claim(folder_, "com.example.other", Handover{"/", {}});
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->guard);
}

TEST_F(InstanceGuardTest, LockIsFreeAgainWhenTheFirstCopyEnds) {
  {
    auto first = InstanceClaim::claim(folder_, "com.example.t", Handover{"/", {}});
    ASSERT_TRUE(first.ok() && first->guard);
  }
  auto again = InstanceClaim::claim(folder_, "com.example.t", Handover{"/", {}});
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_TRUE(again->guard);
}

TEST_F(InstanceGuardTest, AFirstCopyThatNeverAnswersFailsTheHandover) {
  auto first = InstanceClaim::claim(folder_, "com.example.t", Handover{"/", {}});
  ASSERT_TRUE(first.ok() && first->guard);
  auto second = InstanceClaim::claim(folder_, "com.example.t", Handover{"/", {}}, 200);
  EXPECT_FALSE(second.ok());
}

}  // namespace
}  // namespace spotra
