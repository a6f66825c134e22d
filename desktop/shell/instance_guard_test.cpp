#include "desktop/shell/instance_guard.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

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

class InstanceGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("spotra_instance_" + std::to_string(::getpid()));
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

// Handovers the first copy took, in order, for the test to wait on.
class Taken {
 public:
  void add(Handover h) {
    std::lock_guard lock(mu_);
    list_.push_back(std::move(h));
    cv_.notify_all();
  }
  std::vector<Handover> wait_for(size_t n, int ms = 5000) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return list_.size() >= n; });
    return list_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Handover> list_;
};

// A client of the socket that sends `bytes` one at a time, `gap` apart, then closes its side.
std::thread slow_client(const fs::path& socket_path, std::string bytes, std::chrono::milliseconds gap,
                        std::atomic<bool>& stop) {
  return std::thread([socket_path, bytes, gap, &stop] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      for (char c : bytes) {
        if (stop.load() || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(gap);
      }
    }
    ::close(fd);
  });
}

TEST_F(InstanceGuardTest, SecondCopyHandsOverToTheFirst) {
  auto first = InstanceClaim::claim(folder_, "com.example.t", Handover{"/a", {}});
  ASSERT_TRUE(first.ok()) << first.message();
  ASSERT_EQ(first->outcome, InstanceClaim::Outcome::kFirst);
  ASSERT_TRUE(first->guard);
  Taken taken;
  first->guard->start([&](Handover h) { taken.add(std::move(h)); });

  const Handover second_args{"/work/dir", {"prog", "--flag", "/img.png"}};
  auto second = InstanceClaim::claim(folder_, "com.example.t", second_args);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(second->outcome, InstanceClaim::Outcome::kHandedOver) << second->message;
  EXPECT_FALSE(second->guard);  // handed over: this copy ends
  EXPECT_EQ(taken.wait_for(1), std::vector<Handover>{second_args});

  // Another identifier is another program.
  auto other = InstanceClaim::claim(folder_, "com.example.other", Handover{"/", {}});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->outcome, InstanceClaim::Outcome::kFirst);
  EXPECT_TRUE(other->guard);
}

// A client that keeps the socket busy, one byte every 0.8 s, delays no later copy: each
// connection has one deadline for its whole message and is read beside the others.
TEST_F(InstanceGuardTest, ASlowClientDelaysNoHandover) {
  auto first = InstanceClaim::claim(folder_, "com.example.t", Handover{"/a", {}});
  ASSERT_TRUE(first.ok() && first->guard);
  Taken taken;
  first->guard->start([&](Handover h) { taken.add(std::move(h)); });

  const fs::path socket_path = folder_ / "com.example.t.sock";
  const Handover slow_args{"/slow", {"prog"}};
  std::atomic<bool> stop{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(slow_client(socket_path, encode_handover(slow_args), std::chrono::milliseconds(800), stop));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const auto started = std::chrono::steady_clock::now();
  const Handover second_args{"/work", {"prog", "/img.png"}};
  auto second = InstanceClaim::claim(folder_, "com.example.t", second_args, 2000);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(second->outcome, InstanceClaim::Outcome::kHandedOver) << second->message;
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  // The slow clients never finish within their deadline: only the real handover is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(HANDOVER_READ_MS + 300));
  EXPECT_EQ(taken.wait_for(1), std::vector<Handover>{second_args});
  stop = true;
  for (auto& t : slow) t.join();

  // Once they were dropped, the guard still answers.
  auto third = InstanceClaim::claim(folder_, "com.example.t", Handover{"/third", {}}, 2000);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->outcome, InstanceClaim::Outcome::kHandedOver) << third->message;
  EXPECT_EQ(taken.wait_for(2).size(), 2u);
}

TEST_F(InstanceGuardTest, LockIsFreeAgainWhenTheFirstCopyEnds) {
  {
    auto first = InstanceClaim::claim(folder_, "com.example.t", Handover{"/", {}});
    ASSERT_TRUE(first.ok() && first->guard);
    first->guard->start([](Handover) {});
  }
  auto again = InstanceClaim::claim(folder_, "com.example.t", Handover{"/", {}});
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(again->outcome, InstanceClaim::Outcome::kFirst);
  EXPECT_TRUE(again->guard);
}

// A later copy that cannot hand over says why, within its one deadline, and does not become a
// second first copy: a first copy that never reads, and a lock held by a process that does not
// listen at all.
TEST_F(InstanceGuardTest, ALaterCopyThatCannotHandOverIsNotAnswered) {
  {
    auto first = InstanceClaim::claim(folder_, "com.example.t", Handover{"/", {}});
    ASSERT_TRUE(first.ok() && first->guard);  // not started: it never reads
    const auto started = std::chrono::steady_clock::now();
    auto second = InstanceClaim::claim(folder_, "com.example.t", Handover{"/", {}}, 300);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    ASSERT_TRUE(second.ok()) << second.message();
    EXPECT_EQ(second->outcome, InstanceClaim::Outcome::kNotAnswered);
    EXPECT_FALSE(second->guard);
    EXPECT_EQ(second->message, "the running copy did not take the handover within 300 ms");
  }
  const int held = ::open((folder_ / "com.example.t.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto blocked = InstanceClaim::claim(folder_, "com.example.t", Handover{"/", {}}, 200);
  ::close(held);
  ASSERT_TRUE(blocked.ok()) << blocked.message();
  EXPECT_EQ(blocked->outcome, InstanceClaim::Outcome::kNotAnswered);
  EXPECT_EQ(blocked->message, "the lock is held, but no running copy listens within 200 ms");
}

}  // namespace
}  // namespace spotra
