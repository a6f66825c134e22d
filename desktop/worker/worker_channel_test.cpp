/*
 * Tests the request channel's order, end and close behaviour. It covers arrival order, and the end
 * that comes once every sender is gone. It checks that sends fail after the receiver goes. Four
 * threads each send 5000 items, and none may be lost or reordered within one sender. A receive
 * must wait for a late send, and close() must wake a waiting receiver, release the queued items
 * and refuse later sends.
 */
#include "desktop/worker/worker_channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace spotra {
namespace {

TEST(WorkerChannel, KeepsArrivalOrderAndClosesWhenEverySenderIsGone) {
  auto [tx, rx] = make_channel<int>();
  ASSERT_TRUE(tx.send(1));
  {
    // The clone raises the sender count to two. Leaving the scope brings it back to one, so the
    // channel stays open.
    ChannelSender<int> second = tx.clone();
    ASSERT_TRUE(second.send(2));
  }
  ASSERT_TRUE(tx.send(3));
  { auto gone = std::move(tx); }  // the last sending end goes: what is queued is still received
  EXPECT_EQ(rx.receive(), 1);
  EXPECT_EQ(rx.receive(), 2);
  EXPECT_EQ(rx.receive(), 3);
  EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(WorkerChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(std::make_unique<int>(7)));
}

TEST(WorkerChannel, ManySendersOneReceiverLoseNothingAndKeepEachSendersOrder) {
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  constexpr int SENDERS = 4, EACH = 5000;
  std::vector<std::thread> threads;
  for (int s = 0; s < SENDERS; ++s) {
    // Each thread owns its own clone. Once `tx` is moved away, the receive loop ends only after
    // the last thread's clone is destroyed.
    threads.emplace_back([s, sender = tx.clone()] {
      for (int i = 0; i < EACH; ++i) ASSERT_TRUE(sender.send({s, i}));
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> next(SENDERS, 0);
  int total = 0;
  while (auto item = rx.receive()) {
    // Only each sender's own order is checked, because items from different threads may interleave
    // freely.
    EXPECT_EQ(item->second, next[item->first]++);
    ++total;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, SENDERS * EACH);
}

TEST(WorkerChannel, ReceiveWaitsForALateSend) {
  auto [tx, rx] = make_channel<int>();
  std::thread late([sender = std::move(tx)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sender.send(42);
  });
  EXPECT_EQ(rx.receive(), 42);
  late.join();
  EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(WorkerChannel, CloseWakesAWaitingReceiverDropsTheQueueAndRefusesLaterSends) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  // A receiver already waiting (the idle worker) sees the end although a sending end remains.
  std::thread waiting([&rx] { EXPECT_EQ(rx.receive(), std::nullopt); });
  // Gives the thread time to block in receive, so the test exercises the wake-up path.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tx.close();
  waiting.join();

  auto [tx2, rx2] = make_channel<std::shared_ptr<int>>();
  auto queued = std::make_shared<int>(1);
  ASSERT_TRUE(tx2.send(queued));
  tx2.close();
  // A count of one means close() destroyed the queued copy itself.
  EXPECT_EQ(queued.use_count(), 1);  // released by the close, not left for the receiver
  EXPECT_FALSE(tx2.send(std::make_shared<int>(2)));
  EXPECT_EQ(rx2.receive(), std::nullopt);
}

}  // namespace
}  // namespace spotra
