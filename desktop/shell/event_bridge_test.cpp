#include "desktop/shell/event_bridge.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

namespace spotra {
namespace {

TEST(EventScript, NameIsQuotedPayloadIsRaw) {
  EXPECT_EQ(event_script("spotra:status", R"({"state":"ready"})"),
            R"(window.__spotraShellEmit && window.__spotraShellEmit("spotra:status", {"state":"ready"});)");
  EXPECT_EQ(event_script("a\"b</script>", "null"),
            R"(window.__spotraShellEmit && window.__spotraShellEmit("a\"b</script>", null);)");
}

// Three threads emit while the main loop runs; every thread's events arrive in its own order and
// the main thread's emit after them comes last.
TEST(EventBridge, DeliversOnTheMainLoopInEmitOrder) {
  GMainContext* context = g_main_context_default();
  EventBridge bridge;
  std::vector<std::string> got;
  const std::thread::id main_thread = std::this_thread::get_id();
  bool off_thread = false;
  bridge.set_delivery([&](const std::string& script) {
    off_thread |= std::this_thread::get_id() != main_thread;
    got.push_back(script);
  });
  constexpr int PER_THREAD = 300;
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&bridge, t] {
      for (int i = 0; i < PER_THREAD; ++i) bridge.emit("e" + std::to_string(t), std::to_string(i));
    });
  }
  for (auto& w : workers) w.join();
  bridge.emit("last", "");
  while (got.size() < 3 * PER_THREAD + 1) g_main_context_iteration(context, TRUE);
  EXPECT_FALSE(off_thread);
  int next[3] = {0, 0, 0};
  for (size_t k = 0; k + 1 < got.size(); ++k) {
    const int t = got[k][got[k].find("\"e") + 2] - '0';
    ASSERT_EQ(got[k], event_script("e" + std::to_string(t), std::to_string(next[t]))) << k;
    ++next[t];
  }
  EXPECT_EQ(got.back(), event_script("last", "null"));

  bridge.close();
  bridge.emit("after", "1");
  while (g_main_context_iteration(context, FALSE)) {
  }
  EXPECT_EQ(got.size(), 3u * PER_THREAD + 1);
}

}  // namespace
}  // namespace spotra
