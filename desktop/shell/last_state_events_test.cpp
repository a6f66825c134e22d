#include "desktop/shell/last_state_events.h"

#include <gtest/gtest.h>

#include "desktop/contract/event_payloads.h"
#include "desktop/contract/page_protocol.h"

namespace spotra {
namespace {

using Event = LastStateEvents::Event;
using Events = std::vector<Event>;

// Every name a page subscribes to, in the page's order.
const std::vector<std::string> SUBSCRIBED = {EVENT_STATUS,
                                             EVENT_MODEL_PROGRESS,
                                             EVENT_MODEL_DONE,
                                             EVENT_MODEL_ERROR,
                                             EVENT_OPENED,
                                             EVENT_OPENED_ERROR,
                                             EVENT_RESULT,
                                             EVENT_EXPORT,
                                             EVENT_BATCH_PROGRESS,
                                             EVENT_BATCH_DONE,
                                             LastStateEvents::DROP_EVENT};

// What a page loaded now would be told, subscribing in the page's order.
Events replay_all(LastStateEvents& last) {
  Events out;
  for (const std::string& name : SUBSCRIBED) {
    for (Event& e : last.replay(name)) out.push_back(std::move(e));
  }
  return out;
}

std::string row(uint64_t id, uint64_t index, uint64_t total, const std::string& path, uint64_t found) {
  return batch_progress_payload(BatchProgress{id, index, total, path, found, std::nullopt});
}
std::string done(uint64_t id, uint64_t exported, uint64_t files, bool cancelled = false) {
  return batch_summary_payload(BatchSummary{cancelled, exported, 0, files, id});
}

TEST(LastStateEvents, AFirstPageIsToldNothing) {
  LastStateEvents last;
  EXPECT_EQ(replay_all(last), Events{});
  last.note_event(EVENT_EXPORT, export_result_payload(3, true, "/x/a.png", std::nullopt));
  last.note_event(EVENT_OPENED_ERROR, open_failure_payload(4, "could not open image: x"));
  last.note_event("shell:drop", R"({"kind":"drop","paths":["/a.png"]})");
  last.note_event("no:such", "{}");
  EXPECT_EQ(replay_all(last), Events{}) << "outcomes that are told once are not told again";
}

TEST(LastStateEvents, TheStatusTheImageAndItsLatestInstances) {
  LastStateEvents last;
  const std::string loading = status_payload(EngineStatus{"loading", std::nullopt, std::nullopt});
  const std::string ready = status_payload(EngineStatus{"ready", std::nullopt, "Cpu"});
  const std::string first = opened_payload(OpenedImage{1, 64, 48, "/c/view/1.jpg"});
  const std::string second = opened_payload(OpenedImage{4, 80, 60, "/c/view/4.jpg"});
  const std::vector<Instance> two = {Instance{0, 0.9f, {0, 0, 0.5f, 0.5f}, "iVBO"}, Instance{1, 0.5f, {}, "iVBO"}};
  const std::string found = segment_result_payload(2, true, "text", two, std::nullopt);
  const std::string failed = segment_result_payload(3, false, "text", {}, std::string("engine not loaded: x"));

  last.note_event(EVENT_STATUS, loading);
  last.note_event(EVENT_RESULT, found);  // before any image: nothing to attach it to
  last.note_event(EVENT_OPENED, first);
  last.note_event(EVENT_RESULT, found);
  last.note_event(EVENT_RESULT, failed);  // a failed search leaves the instances shown
  last.note_event(EVENT_STATUS, ready);
  EXPECT_EQ(replay_all(last), (Events{{EVENT_STATUS, ready}, {EVENT_OPENED, first}, {EVENT_RESULT, found}}));

  last.note_event(EVENT_OPENED, second);  // a new image has no instances yet
  EXPECT_EQ(replay_all(last), (Events{{EVENT_STATUS, ready}, {EVENT_OPENED, second}}));
  EXPECT_EQ(replay_all(last), replay_all(last)) << "told to every page loaded";
}

TEST(LastStateEvents, ARunningBatchWithTheFilesNotReachedYet) {
  LastStateEvents last;
  last.note_batch_started(7, {"/in/a.png", "/in/b.png", "/in/c \"q\".png"});
  last.note_event(EVENT_BATCH_PROGRESS, row(7, 0, 3, "/in/a.png", 2));
  EXPECT_EQ(
      replay_all(last),
      (Events{{EVENT_BATCH_PROGRESS, row(7, 0, 3, "/in/a.png", 2)},
              {EVENT_BATCH_PROGRESS, R"({"id":7,"index":1,"total":3,"path":"/in/b.png","found":null,"error":null})"},
              {EVENT_BATCH_PROGRESS,
               R"({"id":7,"index":2,"total":3,"path":"/in/c \"q\".png","found":null,"error":null})"}}));

  last.note_event(EVENT_BATCH_PROGRESS, row(7, 1, 3, "/in/b.png", 0));
  last.note_event(EVENT_BATCH_DONE, done(7, 2, 3, true));  // cancelled before the third file
  const Events finished = replay_all(last);
  ASSERT_EQ(finished.size(), 4u);
  EXPECT_EQ(finished[1], (Event{EVENT_BATCH_PROGRESS, row(7, 1, 3, "/in/b.png", 0)}));
  EXPECT_EQ(finished[3], (Event{EVENT_BATCH_DONE, done(7, 2, 3, true)}));
}

// The worker may report a run before the command that started it has returned its id.
TEST(LastStateEvents, BatchEventsBeforeOrAfterTheCommandsAnswer) {
  LastStateEvents last;
  last.note_event(EVENT_BATCH_PROGRESS, row(5, 0, 2, "/a.png", 1));
  last.note_event(EVENT_BATCH_PROGRESS, row(5, 1, 2, "/b.png", 1));
  last.note_event(EVENT_BATCH_DONE, done(5, 2, 2));
  last.note_batch_started(5, {"/a.png", "/b.png"});  // answered late: the finished run stays finished
  EXPECT_EQ(replay_all(last), (Events{{EVENT_BATCH_PROGRESS, row(5, 0, 2, "/a.png", 1)},
                                      {EVENT_BATCH_PROGRESS, row(5, 1, 2, "/b.png", 1)},
                                      {EVENT_BATCH_DONE, done(5, 2, 2)}}));

  // A later run replaces it; an event of the older run arriving after that changes nothing.
  last.note_batch_started(9, {"/c.png"});
  last.note_event(EVENT_BATCH_DONE, done(5, 2, 2));
  EXPECT_EQ(
      replay_all(last),
      (Events{{EVENT_BATCH_PROGRESS, R"({"id":9,"index":0,"total":1,"path":"/c.png","found":null,"error":null})"}}));

  // A run answered without running (no engine loaded) leaves nothing to show, even when its
  // command's answer is seen after that.
  last.note_event(EVENT_BATCH_DONE, not_loaded_payload(11, "engine not loaded: x"));
  last.note_batch_started(11, {"/d.png"});
  EXPECT_EQ(replay_all(last), Events{});

  // Rows that do not fit their run are ignored.
  last.note_event(EVENT_BATCH_PROGRESS, row(12, 3, 2, "/e.png", 1));
  last.note_event(EVENT_BATCH_PROGRESS, "{not json");
  EXPECT_EQ(replay_all(last), Events{});
}

TEST(LastStateEvents, TheRunningDownloadOnly) {
  LastStateEvents last;
  const std::string at_start = model_progress_payload(7353, 1791282354);
  const std::string later = model_progress_payload(900000000, 1791282354);

  // Accepted, no progress event yet: where the files stood when it started.
  last.note_download_started(last.downloads_ended(), at_start);
  EXPECT_EQ(replay_all(last), (Events{{EVENT_MODEL_PROGRESS, at_start}}));
  last.note_event(EVENT_MODEL_PROGRESS, later);
  EXPECT_EQ(replay_all(last), (Events{{EVENT_MODEL_PROGRESS, later}}));
  last.note_event(EVENT_MODEL_ERROR, model_error_payload("download cancelled"));
  EXPECT_EQ(replay_all(last), Events{}) << "a paused download is not running";

  // A progress event that came before the command's answer is the newer one.
  uint64_t ended = last.downloads_ended();
  last.note_event(EVENT_MODEL_PROGRESS, later);
  last.note_download_started(ended, at_start);
  EXPECT_EQ(replay_all(last), (Events{{EVENT_MODEL_PROGRESS, later}}));
  last.note_event(EVENT_MODEL_DONE, model_done_payload());
  EXPECT_EQ(replay_all(last), Events{});

  // A download that ended before its command's answer was seen does not run.
  ended = last.downloads_ended();
  last.note_event(EVENT_MODEL_DONE, model_done_payload());
  last.note_download_started(ended, at_start);
  EXPECT_EQ(replay_all(last), Events{});
  // Nor does one whose files' state could not be read tell a progress it does not have.
  last.note_download_started(last.downloads_ended(), "");
  EXPECT_EQ(replay_all(last), Events{});
}

TEST(LastStateEvents, FilesPickedForAGonePageComeOnceAsADrop) {
  LastStateEvents last;
  last.note_orphaned_pick({"/p/a.png", "/p/b \"x\".jpg"});
  last.note_orphaned_pick({"/p/a.png", "/p/c.png"});
  EXPECT_EQ(last.replay(LastStateEvents::DROP_EVENT),
            (Events{{"shell:drop", R"({"kind":"drop","paths":["/p/a.png","/p/b \"x\".jpg","/p/c.png"]})"}}));
  EXPECT_EQ(last.replay(LastStateEvents::DROP_EVENT), Events{});
}

}  // namespace
}  // namespace spotra
