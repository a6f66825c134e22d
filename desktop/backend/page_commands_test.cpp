// The page commands against an AppState whose worker channel the test reads.
#include "desktop/backend/page_commands.h"
#include "desktop/testing/invoke_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/testing/status_matchers.h"
#include "desktop/testing/fake_app.h"

namespace spotra {
namespace {

using nlohmann::json;
using testing::FakeServices;
using testing::RecordingSink;

// Each test gets a fresh AppState and keeps the receiving end of its worker channel in `requests`,
// so the test reads exactly what the handlers sent, in order.
class PageCommandsTest : public ::testing::Test {
 protected:
  PageCommandsTest() { reset_state({}); }

  // Replaces both ends of the channel and the AppState, so ids start again at 1 and the new
  // settings are the state's starting point.
  void reset_state(Settings settings) {
    auto [tx, rx] = make_channel<WorkerRequest>();
    requests = std::move(rx);
    state = std::make_unique<AppState>(std::move(tx), status, std::move(settings));
  }
  AppHandle app() { return {&services, &sink, nullptr}; }

  // The command's answer; fails the test when the command is not handled.
  CommandAnswer call(std::string_view name, const json& args = json::object()) {
    // invoke_handler gives no answer for a name it does not know; such a call here is a test
    // failure.
    auto answer = invoke_handler(app(), *state, name, args);
    EXPECT_TRUE(answer.has_value()) << name << " not handled";
    // An error answer stands in for a missing one so the test runs on and reports the rest.
    return answer ? *answer : CommandAnswer(Status::error("not handled"));
  }
  // Returns the answer's text; on a failed answer the failure is recorded and "" is returned.
  std::string ok(std::string_view name, const json& args = json::object()) {
    auto answer = call(name, args);
    EXPECT_OK(answer);
    return answer.ok() ? *answer : "";
  }
  // The next request sent to the worker, or nothing.
  std::optional<WorkerRequest> sent() { return requests.try_receive(); }
  // Takes the next request and checks its alternative; on a mismatch it returns a default T so the
  // checks that follow fail instead of crashing.
  template <typename T>
  T sent_as() {
    auto request = sent();
    EXPECT_TRUE(request && std::holds_alternative<T>(*request));
    return request && std::holds_alternative<T>(*request) ? std::get<T>(*request) : T{};
  }

  FakeServices services;
  RecordingSink sink;
  // Shared with the AppState so a test can change what get_status reports.
  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  // Dropping or replacing this receiver closes the worker's end, which makes every send fail.
  ChannelReceiver<WorkerRequest> requests;
  std::unique_ptr<AppState> state;
};

// Case changes, surrounding spaces, near names and the empty name are all unknown to the table.
TEST_F(PageCommandsTest, UnknownNamesAreNotHandledAndTakeNoId) {
  for (const char* name : {"Get_status", " get_status", "get_status ", "segment", "segment_texts", "", "get-status"}) {
    EXPECT_FALSE(invoke_handler(app(), *state, name, json::object()).has_value()) << name;
  }
  // The first handled command still gets id 1, so the unknown names used none.
  EXPECT_EQ(ok("open_image", {{"path", "a.png"}}), "1");
  // Exactly one request was sent: the first read finds it and the second finds nothing.
  EXPECT_FALSE(sent() == std::nullopt);
  EXPECT_EQ(sent(), std::nullopt);
}

// Different image commands draw from one counter: ids 1 to 6 follow the order of the calls.
TEST_F(PageCommandsTest, ImageCommandsShareOneIdSequenceAndSendTheirRequest) {
  EXPECT_EQ(ok("open_image", {{"path", " odd name.png "}}), "1");
  EXPECT_EQ(ok("segment_point", {{"x", 1.7}, {"y", -3}}), "2");
  EXPECT_EQ(ok("segment_text", {{"text", "  red car\n"}}), "3");
  EXPECT_EQ(ok("segment_box", {{"x", 0.5}, {"y", 0.25}, {"w", 1}, {"h", 0.5}, {"text", " car "}}), "4");
  EXPECT_EQ(ok("export_cutout", {{"indices", {2, 0, 2}}, {"dest", "/o/x.png"}, {"crop", true}, {"separate", false}}),
            "5");
  EXPECT_EQ(ok("copy_cutout", {{"indices", json::array()}}), "6");

  const auto open = sent_as<OpenRequest>();
  EXPECT_EQ(open.path, std::filesystem::path(" odd name.png "));  // paths are not trimmed
  EXPECT_EQ(open.id, 1u);
  const auto point = sent_as<SegmentPointRequest>();
  EXPECT_EQ(point.id, 2u);
  // The double 1.7 arrives narrowed to float, so it is compared with the float literal.
  EXPECT_EQ(point.x, 1.7f);
  EXPECT_EQ(point.y, -3.0f);
  const auto text = sent_as<SegmentTextRequest>();
  // Leading spaces and the trailing newline are trimmed; the inner space stays.
  EXPECT_EQ(text.text, "red car");
  EXPECT_EQ(text.id, 3u);
  const auto box = sent_as<SegmentBoxRequest>();
  EXPECT_EQ(box.text, "car");
  EXPECT_EQ(box.id, 4u);
  EXPECT_EQ((std::array{box.x, box.y, box.w, box.h}), (std::array{0.5f, 0.25f, 1.0f, 0.5f}));
  const auto exp = sent_as<ExportRequest>();
  // Order and the repeated index 2 are kept as sent.
  EXPECT_EQ(exp.indices, (std::vector<uint64_t>{2, 0, 2}));
  EXPECT_EQ(exp.dest, std::filesystem::path("/o/x.png"));
  EXPECT_TRUE(exp.crop);
  EXPECT_FALSE(exp.separate);
  EXPECT_EQ(exp.id, 5u);
  const auto copy = sent_as<CopyRequest>();
  // An empty index list is accepted and sent as it is.
  EXPECT_TRUE(copy.indices.empty());
  EXPECT_EQ(copy.id, 6u);
  EXPECT_EQ(sent(), std::nullopt);
}

// 0.1 has no exact binary value; the request equals the float nearest to it, not the double.
TEST_F(PageCommandsTest, NumbersAreNarrowedToFloat) {
  ok("segment_point", {{"x", 0.1}, {"y", 1}});
  const auto point = sent_as<SegmentPointRequest>();
  EXPECT_EQ(point.x, 0.1f);
  EXPECT_EQ(point.y, 1.0f);
}

TEST_F(PageCommandsTest, EmptyPromptTakesNoId) {
  // Every character of this text counts as white space, so the prompt is empty and no request goes
  // out.
  EXPECT_ERROR_TEXT(call("segment_text", {{"text", " \t\n\xE3\x80\x80"}}), "empty prompt");
  EXPECT_EQ(sent(), std::nullopt);
  // This call gets id 1: the refused one took none. The inner space is kept.
  EXPECT_EQ(ok("segment_text", {{"text", "a b"}}), "1");
  EXPECT_EQ(sent_as<SegmentTextRequest>().text, "a b");
}

TEST_F(PageCommandsTest, BoxTextAbsentNullOrBlankMeansABoxOnlyPrompt) {
  ok("segment_box", {{"x", 0}, {"y", 0}, {"w", 0}, {"h", 0}});
  ok("segment_box", {{"x", 0}, {"y", 0}, {"w", 0}, {"h", 0}, {"text", nullptr}});
  ok("segment_box", {{"x", 0}, {"y", 0}, {"w", 0}, {"h", 0}, {"text", "  "}});
  // The three requests arrive in the order of the calls, each without a text.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sent_as<SegmentBoxRequest>().text, std::nullopt) << i;
}

// Each case names the first key that fails; keys are read in the handler's order, so a later bad
// key is not reported.
TEST_F(PageCommandsTest, ArgumentErrorsNameCommandAndKeyAndChangeNothing) {
  struct Case {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"open_image", json::object(),
       "invalid args `path` for command `open_image`: command open_image missing required key path"},
      {"open_image",
       {{"path", 5}},
       "invalid args `path` for command `open_image`: invalid type: integer `5`, expected a string"},
      {"segment_point",
       {{"x", "1"}, {"y", 0}},
       "invalid args `x` for command `segment_point`: invalid type: string \"1\", expected a number"},
      {"segment_point",
       {{"x", 1}},
       "invalid args `y` for command `segment_point`: command segment_point missing required key y"},
      {"segment_text",
       {{"text", nullptr}},
       "invalid args `text` for command `segment_text`: invalid type: null, expected a string"},
      {"segment_box",
       {{"x", 0}, {"y", 0}, {"w", 0}, {"h", 0}, {"text", 3}},
       "invalid args `text` for command `segment_box`: invalid type: integer `3`, expected a string or null"},
      {"export_cutout",
       {{"indices", {-1}}, {"dest", "a"}, {"crop", true}, {"separate", true}},
       "invalid args `indices` for command `export_cutout`: invalid type: integer `-1`, expected a non-negative "
       "integer"},
      {"export_cutout",
       {{"indices", {1.5}}, {"dest", "a"}, {"crop", true}, {"separate", true}},
       "invalid args `indices` for command `export_cutout`: invalid type: floating point `1.5`, expected a "
       "non-negative integer"},
      {"export_cutout",
       {{"indices", {1}}, {"dest", "a"}, {"crop", nullptr}, {"separate", true}},
       "invalid args `crop` for command `export_cutout`: invalid type: null, expected a boolean"},
      {"export_cutout",
       {{"indices", {1}}, {"dest", "a"}, {"crop", true}},
       "invalid args `separate` for command `export_cutout`: command export_cutout missing required key separate"},
      {"copy_cutout",
       {{"indices", "0"}},
       "invalid args `indices` for command `copy_cutout`: invalid type: string \"0\", expected a list of non-negative "
       "integers"},
      {"batch_run",
       {{"paths", {"a", 1}}, {"text", "x"}},
       "invalid args `paths` for command `batch_run`: invalid type: integer `1`, expected a string"},
      {"batch_run",
       {{"paths", {"a"}}},
       "invalid args `text` for command `batch_run`: command batch_run missing required key text"},
      {"batch_run",
       {{"paths", {"a"}}, {"text", "x"}, {"outDir", false}},
       "invalid args `outDir` for command `batch_run`: invalid type: boolean `false`, expected a string or null"},
      {"set_settings", json::object(),
       "invalid args `settings` for command `set_settings`: command set_settings missing required key settings"},
      {"set_settings",
       {{"settings", {{"gpu", 1}}}},
       "invalid args `settings` for command `set_settings`: invalid type: integer `1`, expected a string or null for "
       "gpu"},
  };
  for (const Case& c : cases) EXPECT_ERROR_TEXT(call(c.command, c.args), c.error);
  EXPECT_EQ(sent(), std::nullopt);
  // The config folder does not exist, so the refused set_settings calls never reached the save.
  EXPECT_FALSE(std::filesystem::exists(services.config_dir()));
  // Id 1 here shows that none of the refused calls took an id.
  EXPECT_EQ(ok("copy_cutout", {{"indices", {0}}}), "1");
}

// A NUL would cut the path short: ".../nuldir\0/x.png" would name ".../nuldir". Every path from the
// page is refused with the command's argument error; no id is taken and nothing reaches the worker.
TEST_F(PageCommandsTest, PathsHoldingANulAreRefused) {
  const std::string folder = services.root().string() + "/nuldir";
  // The length 7 is needed: built from the literal alone, the string would end at the NUL and hold
  // no NUL at all.
  const std::string nul_path = folder + std::string("\0/x.png", 7);
  struct Case {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"open_image",
       {{"path", nul_path}},
       "invalid args `path` for command `open_image`: a path must not contain a NUL character"},
      {"export_cutout",
       {{"indices", {0}}, {"dest", nul_path}, {"crop", true}, {"separate", false}},
       "invalid args `dest` for command `export_cutout`: a path must not contain a NUL character"},
      {"export_cutout",
       {{"indices", {0}}, {"dest", nul_path}, {"crop", false}, {"separate", true}},
       "invalid args `dest` for command `export_cutout`: a path must not contain a NUL character"},
      {"batch_run",
       {{"paths", {"/a.png", nul_path}}, {"text", "car"}},
       "invalid args `paths` for command `batch_run`: a path must not contain a NUL character"},
      {"batch_run",
       {{"paths", {"/a.png"}}, {"text", "car"}, {"outDir", folder + std::string("\0", 1)}},
       "invalid args `outDir` for command `batch_run`: a path must not contain a NUL character"},
  };
  for (const Case& c : cases) EXPECT_ERROR_TEXT(call(c.command, c.args), c.error);
  EXPECT_EQ(sent(), std::nullopt);
  // The shortened folder name was never created by any of the refused commands.
  EXPECT_FALSE(std::filesystem::exists(folder));
  // The same folder without the NUL is accepted and takes id 1.
  EXPECT_EQ(ok("open_image", {{"path", folder + "/x.png"}}), "1");
}

TEST_F(PageCommandsTest, BatchRun) {
  // The text is tested first, then the paths.
  EXPECT_ERROR_TEXT(call("batch_run", {{"paths", json::array()}, {"text", ""}}), "empty prompt");
  // Empty paths are refused only once the text is good.
  EXPECT_ERROR_TEXT(call("batch_run", {{"paths", json::array()}, {"text", "cat"}}), "no files given");
  EXPECT_EQ(sent(), std::nullopt);

  // Duplicate paths stay, and an `outDir` of "" is kept as an empty path.
  EXPECT_EQ(ok("batch_run", {{"paths", {"/a.png", "/a.png", "b c.jpg"}}, {"text", " cat "}, {"outDir", ""}}), "1");
  auto first = sent_as<BatchRequest>();
  EXPECT_EQ(first.paths, (std::vector<std::filesystem::path>{"/a.png", "/a.png", "b c.jpg"}));
  EXPECT_EQ(first.text, "cat");
  EXPECT_EQ(first.out_dir, std::filesystem::path());  // empty, not absent
  EXPECT_EQ(first.id, 1u);
  // Each accepted run carries its own flag, created unset.
  ASSERT_TRUE(first.cancel);
  EXPECT_FALSE(first.cancel->load());

  EXPECT_EQ(ok("batch_run", {{"paths", {"/a.png"}}, {"text", "cat"}, {"outDir", nullptr}}), "2");
  auto second = sent_as<BatchRequest>();
  EXPECT_EQ(second.out_dir, std::nullopt);
  // The second run's flag is a different object from the first run's.
  EXPECT_NE(first.cancel, second.cancel);

  // A refused run does not replace the flag: cancel still reaches the newest run only.
  EXPECT_ERROR_TEXT(call("batch_run", {{"paths", json::array()}, {"text", "cat"}}), "no files given");
  // The cancel reaches only the second run; the first run's flag stays unset.
  EXPECT_EQ(ok("batch_cancel"), "null");
  EXPECT_FALSE(first.cancel->load());
  EXPECT_TRUE(second.cancel->load());

  // A later run starts with a fresh flag: an earlier cancel never stops it.
  ok("batch_run", {{"paths", {"/a.png"}}, {"text", "cat"}});
  // This run's flag is new and unset, although the previous run was cancelled.
  EXPECT_FALSE(sent_as<BatchRequest>().cancel->load());
}

TEST_F(PageCommandsTest, BatchCancelWithoutARunAnswersNull) {
  EXPECT_EQ(ok("batch_cancel"), "null");
  // A JSON null in place of the argument object is ignored as well.
  EXPECT_EQ(ok("batch_cancel", json()), "null");
}

TEST_F(PageCommandsTest, DownloadFlag) {
  EXPECT_EQ(ok("cancel_download"), "null");  // nothing running: nothing happens
  EXPECT_EQ(ok("download_model"), "null");
  // The flag from the first call is still held, so a second start is refused.
  EXPECT_ERROR_TEXT(call("download_model"), "a download is already in progress");
  // Cancelling sets the cancel flag but does not free the download slot; only the task's end does.
  EXPECT_EQ(ok("cancel_download"), "null");
  EXPECT_ERROR_TEXT(call("download_model"), "a download is already in progress");  // until the task ends
  // Set before the task runs, so the download fails at once instead of reaching a real server.
  services.set_env("SPOTRA_MODEL_BASE_URL", "http://127.0.0.1:1/models/sam3");     // refused at once
  // Runs the one spawned task; its end clears the flag.
  EXPECT_EQ(services.run_tasks(), 1u);  // the task ends (and clears the flag)
  EXPECT_FALSE(state->download_running());
  EXPECT_EQ(ok("download_model"), "null");
  // Download commands never send anything to the worker.
  EXPECT_EQ(sent(), std::nullopt);
}

TEST_F(PageCommandsTest, StatusAndSettingsReads) {
  EXPECT_EQ(ok("get_status"), R"({"state":"loading","message":null,"device":null})");
  // The status object is shared, so the next get_status reports this value.
  status->set({"error", "GPU load failed (a); CPU also failed: b", std::nullopt});
  EXPECT_EQ(ok("get_status"), R"({"state":"error","message":"GPU load failed (a); CPU also failed: b","device":null})");

  EXPECT_EQ(ok("get_settings"), R"({"gpu":null})");  // no file
  std::filesystem::create_directories(services.config_dir());
  std::ofstream(services.config_dir() / "settings.json") << R"({"gpu":"off","x":1})";
  // Unknown keys in the file are dropped from the answer.
  EXPECT_EQ(ok("get_settings"), R"({"gpu":"off"})");  // read from the file, not from AppState
  // The read did not copy the file's settings into AppState.
  EXPECT_EQ(state->settings(), Settings{});
}

TEST_F(PageCommandsTest, SetSettingsSavesThenReloadsOnlyWhenGpuChanged) {
  // The fixture starts with `gpu` absent, so "auto" counts as a change and a reload is sent.
  EXPECT_EQ(ok("set_settings", {{"settings", {{"gpu", "auto"}}}}), "null");  // absent -> "auto": a change
  auto reload = sent_as<ReloadRequest>();
  EXPECT_EQ(reload.choice.device, Device::WebGpu);
  EXPECT_EQ(state->settings().gpu, "auto");

  // The extra key does not make a change, so no reload is sent.
  EXPECT_EQ(ok("set_settings", {{"settings", {{"gpu", "auto"}, {"other", true}}}}), "null");  // same: no reload
  EXPECT_EQ(sent(), std::nullopt);

  EXPECT_EQ(ok("set_settings", {{"settings", {{"gpu", "off"}}}}), "null");
  EXPECT_EQ(sent_as<ReloadRequest>().choice.device, Device::Cpu);
  EXPECT_EQ(ok("get_settings"), R"({"gpu":"off"})");

  // A missing `gpu` key means absent, which differs from "off" and reloads.
  EXPECT_EQ(ok("set_settings", {{"settings", json::object()}}), "null");  // gpu missing: absent, a change
  EXPECT_EQ(sent_as<ReloadRequest>().choice.device, Device::WebGpu);
  EXPECT_EQ(ok("set_settings", {{"settings", {{"gpu", nullptr}}}}), "null");  // absent again: no change
  EXPECT_EQ(sent(), std::nullopt);
}

TEST_F(PageCommandsTest, SetSettingsWhoseSaveFailsChangesNothing) {
  // Makes folder resolution fail, so the save fails before anything else happens.
  services.fail_folders("no home");
  EXPECT_ERROR_TEXT(call("set_settings", {{"settings", {{"gpu", "off"}}}}), "cannot resolve the app config directory");
  EXPECT_EQ(state->settings(), Settings{});
  EXPECT_EQ(sent(), std::nullopt);
}

TEST_F(PageCommandsTest, ModelStatus) {
  // A fresh fixture has nothing installed and nothing received.
  EXPECT_EQ(ok("model_status"), R"({"installed":false,"total":1791282354,"received":0})");
  services.fail_folders("cannot resolve the local data folder: HOME is not set");
  EXPECT_ERROR_TEXT(call("model_status"), "cannot resolve the local data folder: HOME is not set");
}

TEST_F(PageCommandsTest, WorkerGoneFailsEveryImageCommandButUsesTheId) {
  // Replacing the receiver drops the one the AppState writes to.
  requests = ChannelReceiver<WorkerRequest>();  // the worker's end is gone
  const std::pair<const char*, json> commands[] = {
      {"open_image", {{"path", "a.png"}}},
      {"segment_point", {{"x", 0}, {"y", 0}}},
      {"segment_text", {{"text", "cat"}}},
      {"segment_box", {{"x", 0}, {"y", 0}, {"w", 0}, {"h", 0}}},
      {"export_cutout", {{"indices", {0}}, {"dest", "a.png"}, {"crop", false}, {"separate", false}}},
      {"copy_cutout", {{"indices", {0}}}},
      {"batch_run", {{"paths", {"a.png"}}, {"text", "cat"}}},
  };
  for (const auto& [name, args] : commands) EXPECT_ERROR_TEXT(call(name, args), "worker is not running");
  // The seven refused commands used ids 1 to 7.
  EXPECT_EQ(state->take_request_id(), 8u);
  // A settings change is saved and kept, then the reload fails.
  EXPECT_ERROR_TEXT(call("set_settings", {{"settings", {{"gpu", "off"}}}}), "worker is not running");
  // The reload failed after the save, so the new value is kept in AppState and in the file.
  EXPECT_EQ(state->settings().gpu, "off");
  EXPECT_EQ(ok("get_settings"), R"({"gpu":"off"})");
}

TEST_F(PageCommandsTest, ClaudeCommandsAnswerTheirRecordOrTheirText) {
  // Without APPDATA or HOME the roaming folder cannot be resolved.
  const json info = json::parse(ok("mcp_info"));
  EXPECT_EQ(info["claudeInstalled"], false);
  EXPECT_EQ(info["claudeConfigured"], false);
  // `snippet` and `exe` are either both null or both present.
  EXPECT_EQ(info["snippet"].is_null(), info["exe"].is_null());
  EXPECT_ERROR_TEXT(call("mcp_remove_claude"), "cannot resolve %APPDATA%");
  // Only the failure is checked here, not its text.
  EXPECT_FALSE(call("mcp_add_claude").ok());
  EXPECT_EQ(sent(), std::nullopt);
}

}  // namespace
}  // namespace spotra
