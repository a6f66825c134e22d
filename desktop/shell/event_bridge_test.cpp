#include "desktop/shell/event_bridge.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/json.h"
#include "desktop/contract/event_payloads.h"
#include "desktop/contract/page_protocol.h"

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
  bridge.set_delivery([&](const std::vector<std::string>& scripts) {
    off_thread |= std::this_thread::get_id() != main_thread;
    got.insert(got.end(), scripts.begin(), scripts.end());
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

// Runs the main loop until nothing is pending; gives the deliveries made meanwhile.
std::vector<std::vector<std::string>> deliveries(EventBridge& bridge) {
  std::vector<std::vector<std::string>> got;
  bridge.set_delivery([&](const std::vector<std::string>& scripts) { got.push_back(scripts); });
  while (g_main_context_iteration(g_main_context_default(), FALSE)) {
  }
  return got;
}

// The scripts delivered while the main loop runs until nothing is pending.
std::vector<std::string> drain(EventBridge& bridge) {
  std::vector<std::string> got;
  for (const std::vector<std::string>& scripts : deliveries(bridge))
    got.insert(got.end(), scripts.begin(), scripts.end());
  return got;
}

// What waits when the loop comes to it goes together, in order, within the bounds of a delivery:
// a flood of small events in a few deliveries, an event bigger than the bound alone.
TEST(EventBridge, WaitingEventsGoTogetherWithinBounds) {
  EventBridge bridge;
  const std::string big = "\"" + std::string(MAX_DELIVERY_BYTES, 'x') + "\"";
  std::vector<std::string> want;
  for (size_t i = 0; i < 2 * MAX_DELIVERY_EVENTS + 10; ++i) {
    const std::string payload = i == 700 ? big : std::to_string(i);
    bridge.emit(EVENT_BATCH_PROGRESS, payload);
    want.push_back(event_script(EVENT_BATCH_PROGRESS, payload));
  }
  const std::vector<std::vector<std::string>> got = deliveries(bridge);
  std::vector<size_t> sizes;
  std::vector<std::string> all;
  for (const std::vector<std::string>& d : got) {
    sizes.push_back(d.size());
    all.insert(all.end(), d.begin(), d.end());
  }
  EXPECT_EQ(all, want);
  // 0..499, 500..699, the big one, 701..1009
  EXPECT_EQ(sizes, (std::vector<size_t>{MAX_DELIVERY_EVENTS, 200, 1, 309}));
}

TEST(EventBridge, DeliveryScriptRunsEachScriptOnItsOwn) {
  EXPECT_EQ(delivery_script({"a();"}), "a();");
  EXPECT_EQ(delivery_script({"a();", "b();"}),
            "try { a(); } catch (e) { console.error(e); }\ntry { b(); } catch (e) { console.error(e); }\n");
}

// A page that subscribes while newer events still wait in the queue gets those first and the
// replay after them: it never sees an older state after a newer one.
TEST(EventBridge, ReplayComesBehindWhatWasEmittedBefore) {
  EventBridge bridge;
  const std::string first = opened_payload(OpenedImage{1, 8, 8, "/v/1.jpg"});
  const std::string second = opened_payload(OpenedImage{2, 8, 8, "/v/2.jpg"});
  bridge.emit(EVENT_OPENED, first);
  drain(bridge);
  bridge.emit(EVENT_OPENED, second);  // emitted, not delivered yet
  bridge.replay(EVENT_OPENED);
  bridge.replay(EVENT_RESULT);  // nothing to tell
  EXPECT_EQ(drain(bridge), (std::vector{event_script(EVENT_OPENED, second), event_script(EVENT_OPENED, second)}));
  // Replayed events are not noted again: the instances of the image stay.
  const std::string found = segment_result_payload(3, true, "point", {Instance{0, 0.5f, {}, "iVBO"}}, std::nullopt);
  bridge.emit(EVENT_RESULT, found);
  bridge.replay(EVENT_OPENED);
  bridge.replay(EVENT_RESULT);
  EXPECT_EQ(drain(bridge), (std::vector{event_script(EVENT_RESULT, found), event_script(EVENT_OPENED, second),
                                        event_script(EVENT_RESULT, found)}));
}

// The starts of long work are noted from the commands' answers; refused starts are not.
TEST(EventBridge, LongWorkIsNotedFromTheCommands) {
  EventBridge bridge;
  std::vector<std::string> called;
  bool refuse = true;
  ProgramCommands commands = with_long_work_noted(
      [&](std::string_view name, const nlohmann::json&) -> std::optional<Result<std::string>> {
        called.emplace_back(name);
        if (refuse && (name == CMD_BATCH_RUN || name == CMD_DOWNLOAD_MODEL)) {
          return Result<std::string>(Status::invalid_argument("a download is already in progress"));
        }
        if (name == CMD_BATCH_RUN) return Result<std::string>(std::string("12"));
        if (name == CMD_DOWNLOAD_MODEL) return Result<std::string>(std::string("null"));
        if (name == CMD_MODEL_STATUS) {
          return Result<std::string>(std::string(R"({"installed":false,"total":1791282354,"received":7353})"));
        }
        return std::nullopt;
      },
      bridge);
  const nlohmann::json batch = {{"paths", {"/in/a.png", 5, "/in/b.png"}}, {"text", "cat"}, {"outDir", nullptr}};

  EXPECT_FALSE(commands(CMD_BATCH_RUN, batch)->ok());
  EXPECT_FALSE(commands(CMD_DOWNLOAD_MODEL, nlohmann::json::object())->ok());
  bridge.replay(EVENT_BATCH_PROGRESS);
  bridge.replay(EVENT_MODEL_PROGRESS);
  EXPECT_EQ(drain(bridge), std::vector<std::string>{});

  refuse = false;
  EXPECT_EQ(**commands(CMD_BATCH_RUN, batch), "12");
  EXPECT_EQ(**commands(CMD_DOWNLOAD_MODEL, nlohmann::json::object()), "null");
  EXPECT_FALSE(commands("get_status", nlohmann::json::object()).has_value());
  bridge.replay(EVENT_BATCH_PROGRESS);
  bridge.replay(EVENT_MODEL_PROGRESS);
  EXPECT_EQ(drain(bridge),
            (std::vector{event_script(EVENT_BATCH_PROGRESS,
                                      R"({"id":12,"index":0,"total":2,"path":"/in/a.png","found":null,"error":null})"),
                         event_script(EVENT_BATCH_PROGRESS,
                                      R"({"id":12,"index":1,"total":2,"path":"/in/b.png","found":null,"error":null})"),
                         event_script(EVENT_MODEL_PROGRESS, R"({"received":7353,"total":1791282354})")}));
  EXPECT_EQ(called, (std::vector<std::string>{CMD_BATCH_RUN, CMD_DOWNLOAD_MODEL, CMD_BATCH_RUN, CMD_DOWNLOAD_MODEL,
                                              CMD_MODEL_STATUS, "get_status"}));
}

}  // namespace
}  // namespace spotra
