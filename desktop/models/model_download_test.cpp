// The model download against a scripted HTTP client and a fake clock: which requests go out, what
// the part and final files hold afterwards, and the exact events.
#include "desktop/backend/app_state.h"
#include "desktop/models/model_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"
#include "desktop/models/download_lock.h"
#include "desktop/testing/download_fixture.h"
#include "desktop/testing/fake_http.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::Event;
using testing::FakeAnswer;
using testing::FakeChunk;
using testing::FakeHttpClient;
using testing::FakeRequest;
using ::testing::IsEmpty;

constexpr ModelFile FILES[] = {{"a.bin", 4}, {"b.bin", 6}};
constexpr char BASE[] = "http://models.test/models/sam3";
const std::string URL_A = std::string(BASE) + "/a.bin";
const std::string URL_B = std::string(BASE) + "/b.bin";

Event progress(uint64_t received, uint64_t total = 10) {
  return {"model:progress", "{\"received\":" + std::to_string(received) + ",\"total\":" + std::to_string(total) + "}"};
}
Event done() { return {"model:done", "{}"}; }
Event error(const std::string& message) { return {"model:error", nlohmann::json{{"message", message}}.dump()}; }

FakeAnswer answer(int status, std::vector<std::string> chunks, std::string content_range = "") {
  FakeAnswer a;
  a.status = status;
  a.content_range = std::move(content_range);
  for (auto& c : chunks) a.chunks.push_back({std::move(c)});
  return a;
}

class ModelDownloadTest : public testing::DownloadFixture {
 protected:
  ModelDownloadTest() {
    cancel = state->start_download();
    plan.files = FILES;
    plan.total = 10;
    plan.base_url = BASE;
    plan.make_client = [this] {
      ++clients_made;
      return std::make_unique<FakeHttpClient>(answers, requests, clock);
    };
    plan.now = [this] { return clock; };
  }

  std::vector<Event> run() { return run_under(cancel); }
  // Whether the run asked the worker to reload (and nothing else).
  bool reloaded() {
    auto request = worker.try_receive();
    return request && std::holds_alternative<ReloadRequest>(*request) && !worker.try_receive();
  }

  CancelFlag cancel;
  std::map<std::string, FakeAnswer> answers;
  std::vector<FakeRequest> requests;
  std::chrono::steady_clock::time_point clock{};
  int clients_made = 0;
};

TEST_F(ModelDownloadTest, FetchesMissingFilesWithOneClientThenReloads) {
  answers[URL_A] = answer(200, {"ab", "cd"});
  answers[URL_B] = answer(200, {"012345"});
  EXPECT_THAT(run(), ElementsAre(progress(10), done()));
  EXPECT_THAT(requests, ElementsAre(FakeRequest{URL_A, 0}, FakeRequest{URL_B, 0}));
  EXPECT_EQ(clients_made, 1);
  EXPECT_EQ(content("a.bin"), "abcd");
  EXPECT_EQ(content("b.bin"), "012345");
  EXPECT_EQ(content("a.bin.part"), "<absent>");
  EXPECT_TRUE(reloaded());
}

TEST_F(ModelDownloadTest, AllRealFilesCompleteMakesNoRequest) {
  fs::create_directories(dir());
  for (const ModelFile& f : MODEL_FILES) {
    std::ofstream(dir() / f.name).close();
    fs::resize_file(dir() / f.name, f.size);  // sparse: no disk space used
  }
  plan = DownloadPlan{};  // the real table and total
  plan.make_client = [this] {
    ++clients_made;
    return std::unique_ptr<HttpClient>();
  };
  EXPECT_THAT(run(), ElementsAre(Event{"model:progress", R"({"received":1791282354,"total":1791282354})"}, done()));
  EXPECT_EQ(clients_made, 0);
  auto request = worker.try_receive();
  ASSERT_TRUE(request && std::holds_alternative<ReloadRequest>(*request));
  const ModelChoice& choice = std::get<ReloadRequest>(*request).choice;
  EXPECT_EQ(choice.folder, dir());  // now complete, so the reload takes the default folder
  EXPECT_TRUE(choice.fp16);
}

TEST_F(ModelDownloadTest, PartFilesAreResumedOrStartedAgain) {
  struct Case {
    const char* what;
    std::optional<std::string> part;   // a.bin.part before the run
    std::optional<std::string> final;  // a.bin before the run
    FakeAnswer answer;
    uint64_t range_from;
    std::string expected;  // a.bin afterwards
  };
  const Case cases[] = {
      {"no part file", std::nullopt, std::nullopt, answer(200, {"abcd"}), 0, "abcd"},
      {"empty part file: no range", "", std::nullopt, answer(200, {"abcd"}), 0, "abcd"},
      {"206 is appended", "ab", std::nullopt, answer(206, {"cd"}, "bytes 2-3/4"), 2, "abcd"},
      {"206 of an unknown total is appended", "ab", std::nullopt, answer(206, {"cd"}, "bytes 2-3/*"), 2, "abcd"},
      {"200 to a range request rewrites", "zz", std::nullopt, answer(200, {"ab", "cd"}), 2, "abcd"},
      {"part of exactly the size is fetched again", "wxyz", std::nullopt, answer(200, {"abcd"}), 0, "abcd"},
      {"overlong part is fetched again", "vwxyz", std::nullopt, answer(200, {"abcd"}), 0, "abcd"},
      {"206 without a range request rewrites", std::nullopt, std::nullopt, answer(206, {"abcd"}, "bytes 0-3/4"), 0,
       "abcd"},
      {"a final file of the wrong size is replaced", std::nullopt, "abcdef", answer(200, {"abcd"}), 0, "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    put("b.bin", "012345");
    if (c.part) put("a.bin.part", *c.part);
    if (c.final) put("a.bin", *c.final);
    requests.clear();
    answers[URL_A] = c.answer;
    EXPECT_THAT(run(), ElementsAre(progress(10), done()));
    EXPECT_THAT(requests, ElementsAre(FakeRequest{URL_A, c.range_from}));
    EXPECT_EQ(content("a.bin"), c.expected);
    EXPECT_EQ(content("a.bin.part"), "<absent>");
    EXPECT_TRUE(reloaded());
    cancel = state->start_download();
  }
}

TEST_F(ModelDownloadTest, FailuresEndTheRunAndKeepThePartFile) {
  struct Case {
    const char* what;
    FakeAnswer answer;  // for b.bin, resumed from "01"
    std::string message;
    std::string part;  // b.bin.part afterwards
  };
  FakeAnswer head_failed;
  head_failed.head_error = "Couldn't connect to server";
  FakeAnswer broken = answer(206, {"23"}, "bytes 2-5/6");
  broken.body_error = "Connection reset by peer";
  auto wrong_range = [](const std::string& range) {
    return "downloading b.bin: the server answered with the range \"" + range + "\" to a request for bytes from 2 of 6";
  };
  const Case cases[] = {
      {"404", answer(404, {"not found page"}), "downloading b.bin: 404 Status for " + URL_B, "01"},
      {"500", answer(500, {}), "downloading b.bin: 500 Status for " + URL_B, "01"},
      {"no head", head_failed, "downloading b.bin: Couldn't connect to server", "01"},
      {"body broke off", broken, "b.bin interrupted: Connection reset by peer", "0123"},
      {"short body", answer(206, {"23"}, "bytes 2-5/6"), "b.bin: got 4 bytes, expected 6 — will resume on retry",
       "0123"},
      // stops at the chunk that passes the length: the rest never reaches the disk
      {"long body", answer(200, {"0123", "456", "789"}), "b.bin: got 7 bytes, expected 6 — will resume on retry",
       "0123456"},
      {"206 from the start", answer(206, {"012345"}, "bytes 0-5/6"), wrong_range("bytes 0-5/6"), "01"},
      {"206 of another total", answer(206, {"2345"}, "bytes 2-5/9"), wrong_range("bytes 2-5/9"), "01"},
      {"206 without a range", answer(206, {"2345"}), wrong_range(""), "01"},
      {"206 with a garbled range", answer(206, {"2345"}, "bytes 2-x/6"), wrong_range("bytes 2-x/6"), "01"},
      {"399 is accepted", answer(399, {"012345"}), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    put("a.bin", "abcd");
    put("b.bin.part", "01");
    answers[URL_B] = c.answer;
    if (c.message.empty()) {
      EXPECT_THAT(run(), ElementsAre(progress(10), done()));
      EXPECT_EQ(content("b.bin"), "012345");
      EXPECT_TRUE(reloaded());
    } else {
      EXPECT_THAT(run(), ElementsAre(error(c.message)));
      EXPECT_EQ(content("b.bin.part"), c.part);
      EXPECT_EQ(content("b.bin"), "<absent>");
      EXPECT_EQ(content("a.bin"), "abcd");  // an earlier file stays complete
      EXPECT_FALSE(worker.try_receive());
    }
    cancel = state->start_download();
  }
}

TEST_F(ModelDownloadTest, AFailedFileStopsTheRun) {
  answers[URL_A] = answer(404, {});
  answers[URL_B] = answer(200, {"012345"});
  EXPECT_THAT(run(), ElementsAre(error("downloading a.bin: 404 Status for " + URL_A)));
  EXPECT_THAT(requests, ElementsAre(FakeRequest{URL_A, 0}));
}

TEST_F(ModelDownloadTest, CancelIsSeenAtTheNextChunkAndWinsOverABodyError) {
  auto set_cancel = [this] { cancel->store(true); };
  struct Case {
    const char* what;
    std::string part_before;
    FakeAnswer answer;
    std::string part_after;
  };
  FakeAnswer mid = answer(206, {"2", "3", "4"}, "bytes 2-5/6");
  mid.chunks[1].before = set_cancel;
  FakeAnswer then_broken = answer(206, {"23"}, "bytes 2-5/6");
  then_broken.before_body_error = set_cancel;
  then_broken.body_error = "reset";
  FakeAnswer restarted = answer(200, {"01"});
  restarted.chunks[0].before = set_cancel;
  const Case cases[] = {
      {"between chunks", "01", mid, "012"},
      {"before a body error", "01", then_broken, "0123"},
      // the 200 answer truncates the part file before the first chunk shows the cancel
      {"during a resumed request answered 200", "01", restarted, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    put("a.bin", "abcd");
    put("b.bin.part", c.part_before);
    answers[URL_B] = c.answer;
    EXPECT_THAT(run(), ElementsAre(error("download cancelled")));
    EXPECT_EQ(content("b.bin.part"), c.part_after);
    cancel = state->start_download();
  }
}

TEST_F(ModelDownloadTest, ACancelAfterAFilesLastByteKeepsTheFile) {
  auto set_cancel = [this] { cancel->store(true); };
  answers[URL_A] = answer(200, {"abcd"});
  answers[URL_A].before_end = set_cancel;
  answers[URL_B] = answer(200, {"012345"});
  // b.bin still to fetch: the cancel ends the run at its first chunk.
  EXPECT_THAT(run(), ElementsAre(error("download cancelled")));
  EXPECT_EQ(content("a.bin"), "abcd");
  EXPECT_EQ(content("a.bin.part"), "<absent>");
  EXPECT_EQ(content("b.bin.part"), "");

  // b.bin complete already: nothing remains, so the run is done.
  fs::remove(dir() / "a.bin");
  put("b.bin", "012345");
  cancel = state->start_download();
  EXPECT_THAT(run(), ElementsAre(progress(10), done()));
  EXPECT_EQ(content("a.bin"), "abcd");
  EXPECT_TRUE(reloaded());
}

// Only the lock's holder writes the part files; the size test before the rename is of the file
// itself, so bytes that another writer added or cut (a run of a program that takes no lock) never
// reach the final name.
TEST_F(ModelDownloadTest, APartFileChangedByAnotherWriterIsNotPutInPlace) {
  struct Case {
    const char* what;
    std::function<void()> other_writer;  // runs after the body's last chunk, before the rename
    std::string message;
    std::string part;      // a.bin.part after the first run
    FakeAnswer second;     // the answer to the next run
    uint64_t second_from;  // and where that run asks to start
  };
  const fs::path part = dir() / "a.bin.part";
  const Case cases[] = {
      {"bytes appended", [&] { std::ofstream(part, std::ios::binary | std::ios::app) << "zz"; },
       "a.bin: the part file holds 6 bytes, expected 4 — will resume on retry", "abcdzz", answer(200, {"abcd"}), 0},
      {"cut short", [&] { fs::resize_file(part, 2); },
       "a.bin: the part file holds 2 bytes, expected 4 — will resume on retry", "ab",
       answer(206, {"cd"}, "bytes 2-3/4"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    put("b.bin", "012345");
    requests.clear();
    answers[URL_A] = answer(200, {"ab", "cd"});
    answers[URL_A].before_end = c.other_writer;
    EXPECT_THAT(run(), ElementsAre(error(c.message)));
    EXPECT_EQ(content("a.bin"), "<absent>");
    EXPECT_EQ(content("a.bin.part"), c.part);
    EXPECT_FALSE(worker.try_receive());

    cancel = state->start_download();
    answers[URL_A] = c.second;
    EXPECT_THAT(run(), ElementsAre(progress(10), done()));
    EXPECT_THAT(requests, ElementsAre(FakeRequest{URL_A, 0}, FakeRequest{URL_A, c.second_from}));
    EXPECT_EQ(content("a.bin"), "abcd");
    EXPECT_TRUE(reloaded());
    cancel = state->start_download();
  }
}

// While another run holds the model folder's lock (another program's back-end), a run is told at
// once and changes nothing: no request, the part file as it was, no reload.
TEST_F(ModelDownloadTest, ARunWhileAnotherHoldsTheFolderIsToldAtOnce) {
  put("a.bin.part", "ab");
  answers[URL_A] = answer(206, {"cd"}, "bytes 2-3/4");
  answers[URL_B] = answer(200, {"012345"});
  {
    const int folder = ::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    DownloadLock other;
    ASSERT_OK(other.acquire(folder));
    EXPECT_THAT(run(), ElementsAre(error("a download is already in progress")));
    ::close(folder);
  }
  EXPECT_THAT(requests, IsEmpty());
  EXPECT_EQ(content("a.bin.part"), "ab");
  EXPECT_FALSE(worker.try_receive());

  cancel = state->start_download();  // the other run has ended
  EXPECT_THAT(run(), ElementsAre(progress(10), done()));
  EXPECT_EQ(content("a.bin"), "abcd");
  EXPECT_EQ(content("b.bin"), "012345");
}

// Model files linked from a copy elsewhere: a link to a file of the listed size is complete and
// left alone (the copy's bytes and modification time unchanged); a link to a file of another size
// is replaced by the downloaded file, and the copy it named is not written either.
TEST_F(ModelDownloadTest, ALinkedCompleteFileIsKeptAndNeverWritten) {
  testing::TempDir elsewhere;
  const fs::path copy = elsewhere / "a.bin";
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  struct Case {
    const char* what;
    std::string copy;  // the file the link names
    std::vector<FakeRequest> requests;
    bool link_kept;
  };
  const Case cases[] = {
      {"a link to a complete copy", "abcd", {FakeRequest{URL_B, 0}}, true},
      {"a link to a copy of another size", "abc", {FakeRequest{URL_A, 0}, FakeRequest{URL_B, 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    fs::create_directories(dir());
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << c.copy;
    fs::last_write_time(copy, old_time);
    fs::create_symlink(copy, dir() / "a.bin");
    requests.clear();
    answers[URL_A] = answer(200, {"abcd"});
    answers[URL_B] = answer(200, {"012345"});
    EXPECT_THAT(run(), ElementsAre(progress(10), done()));
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(fs::is_symlink(dir() / "a.bin"), c.link_kept);
    EXPECT_EQ(content("a.bin"), "abcd");
    EXPECT_EQ(content("b.bin"), "012345");
    EXPECT_EQ(testing::file_contents(copy), c.copy);
    EXPECT_EQ(fs::last_write_time(copy), old_time);
    EXPECT_TRUE(reloaded());
    cancel = state->start_download();
  }
}

TEST_F(ModelDownloadTest, AResumeOnlyAppendsToTheSameVersionOfTheFile) {
  put("a.bin", "abcd");
  // The first answer's strong ETag is kept beside the part file ...
  FakeAnswer first = answer(200, {"01", "2"});
  first.etag = "\"v1\"";
  first.last_modified = "Mon, 14 Dec 2026 10:00:00 GMT";
  first.body_error = "reset";
  answers[URL_B] = first;
  EXPECT_THAT(run(), ElementsAre(error("b.bin interrupted: reset")));
  EXPECT_EQ(content("b.bin.part.validator"), "\"v1\"");

  // ... and sent as If-Range; the server has a new version and answers it whole, whose validator
  // (a weak ETag cannot be one: Last-Modified instead) replaces the old one.
  FakeAnswer changed = answer(200, {"AB", "C"});
  changed.etag = "W/\"v2\"";
  changed.last_modified = "Tue, 15 Dec 2026 10:00:00 GMT";
  changed.body_error = "reset";
  answers[URL_B] = changed;
  cancel = state->start_download();
  EXPECT_THAT(run(), ElementsAre(error("b.bin interrupted: reset")));
  EXPECT_EQ(content("b.bin.part"), "ABC");
  EXPECT_EQ(content("b.bin.part.validator"), "Tue, 15 Dec 2026 10:00:00 GMT");

  // The same version resumes; once the file is complete its validator goes too.
  answers[URL_B] = answer(206, {"DEF"}, "bytes 3-5/6");
  cancel = state->start_download();
  EXPECT_THAT(run(), ElementsAre(progress(10), done()));
  EXPECT_THAT(requests, ElementsAre(FakeRequest{URL_B, 0}, FakeRequest{URL_B, 3, "\"v1\""},
                                    FakeRequest{URL_B, 3, "Tue, 15 Dec 2026 10:00:00 GMT"}));
  EXPECT_EQ(content("b.bin"), "ABCDEF");
  EXPECT_EQ(content("b.bin.part.validator"), "<absent>");

  // A part file without a validator (an answer that had none) resumes without If-Range.
  fs::remove(dir() / "b.bin");
  put("b.bin.part", "012");
  requests.clear();
  answers[URL_B] = answer(206, {"345"}, "bytes 3-5/6");
  cancel = state->start_download();
  EXPECT_THAT(run(), ElementsAre(progress(10), done()));
  EXPECT_THAT(requests, ElementsAre(FakeRequest{URL_B, 3, ""}));
}

TEST_F(ModelDownloadTest, OnlyAPlainBodyIsWritten) {
  struct Case {
    const char* content_encoding;
    const char* transfer_encoding;
    const char* refused;  // the coding named in the error; null: the body is the file
  };
  const Case cases[] = {
      {"", "", nullptr},
      {"identity", "", nullptr},
      {" Identity , IDENTITY", "", nullptr},
      {"", "chunked", nullptr},
      {"", "identity, Chunked", nullptr},
      {"gzip", "", "Content-Encoding: gzip"},
      {"identity, br", "", "Content-Encoding: br"},
      {"x-gzip, compress", "chunked", "Content-Encoding: x-gzip, compress"},
      {"", "gzip, chunked", "Transfer-Encoding: gzip"},
      {"", "deflate", "Transfer-Encoding: deflate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.content_encoding) + " / " + c.transfer_encoding);
    fs::remove_all(dir());
    put("a.bin", "abcd");
    put("b.bin.part", "01");
    FakeAnswer encoded = answer(206, {"2345"}, "bytes 2-5/6");
    encoded.content_encoding = c.content_encoding;
    encoded.transfer_encoding = c.transfer_encoding;
    answers[URL_B] = encoded;
    if (c.refused) {
      EXPECT_THAT(run(), ElementsAre(error("downloading b.bin: the server sent the file encoded (" +
                                           std::string(c.refused) + "), not as its own bytes")));
      EXPECT_EQ(content("b.bin.part"), "01");
    } else {
      EXPECT_THAT(run(), ElementsAre(progress(10), done()));
      EXPECT_EQ(content("b.bin"), "012345");
      EXPECT_TRUE(reloaded());
    }
    cancel = state->start_download();
  }
}

TEST_F(ModelDownloadTest, CancelAfterTheLastFileStillEndsDone) {
  answers[URL_A] = answer(200, {"abcd"});
  answers[URL_B] = answer(200, {"012345"});
  put("a.bin", "abcd");
  put("b.bin", "012345");
  cancel->store(true);
  EXPECT_THAT(run(), ElementsAre(progress(10), done()));
  EXPECT_THAT(requests, IsEmpty());
}

TEST_F(ModelDownloadTest, ProgressComesAtMostEvery200Milliseconds) {
  using std::chrono::milliseconds;
  put("a.bin", "abcd");  // completed = 4 counts in every event
  FakeAnswer a;
  a.status = 200;
  a.chunks = {{"0", milliseconds(150)}, {"1", milliseconds(49)},  // 199 ms: too early
              {"2", milliseconds(1)},                             // 200 ms: event
              {"3", milliseconds(199)},                           // 199 ms after it: none
              {"4", milliseconds(500)},                           // event
              {"5", milliseconds(0)}};
  answers[URL_B] = a;
  EXPECT_THAT(run(), ElementsAre(progress(4 + 3), progress(4 + 5), progress(10), done()));
}

TEST_F(ModelDownloadTest, ProgressDropsBackWhenAResumeIsAnswered200) {
  using std::chrono::milliseconds;
  put("a.bin", "abcd");
  put("b.bin.part", "0123");
  FakeAnswer a;
  a.status = 200;
  a.chunks = {{"01", milliseconds(300)}, {"2345", milliseconds(300)}};
  answers[URL_B] = a;
  EXPECT_THAT(run(), ElementsAre(progress(4 + 2), progress(4 + 6), progress(10), done()));
}

TEST_F(ModelDownloadTest, FolderFailures) {
  services.fail_folders("cannot resolve the local data folder: HOME is not set");
  EXPECT_THAT(run(), ElementsAre(error("cannot resolve the local data folder: HOME is not set")));

  testing::FakeServices blocked;
  fs::create_directories(blocked.local_dir());
  std::ofstream(blocked.local_dir() / "models") << "a file where the folder goes";
  cancel = state->start_download();
  {
    const AppHandle handle{&blocked, &sink, nullptr};
    run_download(handle, cancel, plan, download_hooks(handle, *state));
  }
  EXPECT_THAT(sink.take(), ElementsAre(error("Not a directory (os error 20)")));
  EXPECT_THAT(requests, IsEmpty());
}

TEST_F(ModelDownloadTest, NamesThatLeaveTheFolderAreRefused) {
  for (const char* name : {"../escape", "sub/file", "..", ".", ""}) {
    SCOPED_TRACE(name);
    const ModelFile files[] = {{"a.bin", 4}, {name, 1}};
    plan.files = files;
    EXPECT_THAT(run(), ElementsAre(error("not a plain file name: " + std::string(name))));
    EXPECT_THAT(requests, IsEmpty());
    cancel = state->start_download();
  }
}

TEST_F(ModelDownloadTest, BaseUrl) {
  EXPECT_EQ(model_base_url(services), MODEL_BASE_URL);
  EXPECT_TRUE(std::string_view(MODEL_BASE_URL).ends_with("/models/sam3"));
  services.set_env("SPOTRA_MODEL_BASE_URL", "");
  EXPECT_EQ(model_base_url(services), MODEL_BASE_URL);
  services.set_env("SPOTRA_MODEL_BASE_URL", "http://127.0.0.1:8080/mirror/");
  EXPECT_EQ(model_base_url(services), "http://127.0.0.1:8080/mirror");
  EXPECT_EQ(default_download_plan(services).base_url, "http://127.0.0.1:8080/mirror");
}

}  // namespace
}  // namespace spotra
