// The model download through libcurl against a real nginx on 127.0.0.1: resume with a Range
// request answered 206, a server that ignores ranges, error statuses, a redirect, a redirect loop,
// a file of the wrong length, cancel and throttled progress on a slow location, a file changed
// between two runs, https with a certificate trusted only here (and a redirect from it to plain
// http), and a refused connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/testing/status_matchers.h"
#include "common/testing/file_contents.h"
#include "desktop/models/curl_http_client.h"
#include "desktop/backend/app_state.h"
#include "desktop/models/model_download.h"
#include "desktop/testing/fake_app.h"
#include "common/testing/temp_dir.h"
#include "desktop/testing/nginx_server.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::Event;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two small files; b.bin is big enough to take several chunks and, on the slow location, between
// 1 and 3 s: nginx meters its rate per whole second and lets one second's worth go at once, so the
// rate is a third of the file to keep the body from arriving within one second boundary.
constexpr ModelFile FILES[] = {{"a.bin", 1000}, {"b.bin", 96 * 1024}};
constexpr uint64_t TOTAL = 1000 + 96 * 1024;

std::string pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 17 + i / 256) & 0xff);
  return bytes;
}
const std::string A = pattern(1000, 1);
const std::string B = pattern(96 * 1024, 2);

Event done() { return {"model:done", "{}"}; }
Event final_progress() {
  return {"model:progress", "{\"received\":" + std::to_string(TOTAL) + ",\"total\":" + std::to_string(TOTAL) + "}"};
}
Event error(const std::string& message) { return {"model:error", nlohmann::json{{"message", message}}.dump()}; }

// Records events with the time they came; can set the cancel flag on the first progress event.
class TimedSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::string(payload)});
    times_.push_back(std::chrono::steady_clock::now());
    if (cancel_on_progress && event == "model:progress") cancel_on_progress->store(true);
  }
  std::vector<Event> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mu_);
    return times_;
  }
  CancelFlag cancel_on_progress;

 private:
  std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

class ModelDownloadNginxTest : public ::testing::Test {
 protected:
  ModelDownloadNginxTest()
      : server(
            "    location /norange/ { max_ranges 0; }\n"
            "    location /slow/ { limit_rate 32k; }\n"
            "    location = /unavailable/models/sam3/a.bin { return 503; }\n"
            "    location /moved/ { rewrite ^/moved/(.*)$ /$1 redirect; }\n"
            "    location /loop/ { rewrite ^ $uri redirect; }\n"
            "    location /downgrade/ { rewrite ^/downgrade/(.*)$ http://127.0.0.1:@PORT@/$1 redirect; }\n") {
    // One modification time for every copy, so that their validators (ETag, Last-Modified) agree.
    const auto mtime = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* tree : {"", "/norange", "/slow", "/unavailable", "/short"}) {
      const fs::path folder = server.www().string() + tree + "/models/sam3";
      fs::create_directories(folder);
      std::ofstream(folder / "a.bin", std::ios::binary) << A;
      std::ofstream(folder / "b.bin", std::ios::binary) << (std::string(tree) == "/short" ? B.substr(0, 5000) : B);
      fs::last_write_time(folder / "a.bin", mtime);
      fs::last_write_time(folder / "b.bin", mtime);
    }
    auto [tx, rx] = make_channel<WorkerRequest>();
    worker = std::move(rx);
    state = std::make_unique<AppState>(std::move(tx), std::make_shared<SharedStatus>(), Settings{});
    plan.files = FILES;
    plan.total = TOTAL;
    plan.make_client = [this] { return make_curl_http_client(client_options); };
  }
  void SetUp() override {
    const fs::path certificate = certificates / "cert.pem";
    const fs::path key = certificates / "key.pem";
    // A self-signed certificate for 127.0.0.1 that only this test's client trusts.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key.string() + "' -out '" + certificate.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    server.use_tls(certificate, key);
    client_options.ca_file = certificate.string();
    ASSERT_TRUE(server.start()) << server.error();
  }

  fs::path dir() const { return services.default_model_dir(); }
  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories(dir());
    std::ofstream(dir() / name, std::ios::binary) << bytes;
  }
  std::string content(const std::string& name) const { return testing::file_contents(dir() / name); }
  // One run from `tree` ("" or "/slow" and so on), over plain http or https; gives its events.
  std::vector<Event> run(const std::string& tree, bool https = false) {
    plan.base_url = https ? server.https_url(tree + "/models/sam3") : server.url(tree + "/models/sam3");
    CancelFlag cancel = state->start_download();
    sink.cancel_on_progress = cancel_on_progress ? cancel : nullptr;
    {
      const AppHandle handle{&services, &sink, nullptr};
      run_download(handle, cancel, plan, download_hooks(handle, *state));
    }
    EXPECT_FALSE(state->download_running());
    return sink.take();
  }
  bool reloaded() {
    auto request = worker.try_receive();
    return request && std::holds_alternative<ReloadRequest>(*request);
  }

  testing::TempDir certificates;
  testing::NginxServer server;
  CurlClientOptions client_options;
  testing::FakeServices services;
  TimedSink sink;
  ChannelReceiver<WorkerRequest> worker;
  std::unique_ptr<AppState> state;
  DownloadPlan plan;
  bool cancel_on_progress = false;
};

TEST_F(ModelDownloadNginxTest, ResumesAPartFileWithARangeRequest) {
  put("b.bin.part", B.substr(0, 40000));
  EXPECT_THAT(run(""), ElementsAre(final_progress(), done()));
  EXPECT_EQ(content("a.bin"), A);
  EXPECT_EQ(content("b.bin"), B);
  EXPECT_EQ(content("b.bin.part"), "<absent>");
  EXPECT_TRUE(reloaded());
  EXPECT_THAT(server.access_lines(2),
              ElementsAre("/models/sam3/a.bin \"-\" 200", "/models/sam3/b.bin \"bytes=40000-\" 206"));
}

TEST_F(ModelDownloadNginxTest, ResumesThroughARedirect) {
  put("a.bin", A);
  put("b.bin.part", B.substr(0, 100));
  EXPECT_THAT(run("/moved"), ElementsAre(final_progress(), done()));
  EXPECT_EQ(content("b.bin"), B);
  EXPECT_THAT(server.access_lines(2),
              ElementsAre("/moved/models/sam3/b.bin \"bytes=100-\" 302", "/models/sam3/b.bin \"bytes=100-\" 206"));
}

TEST_F(ModelDownloadNginxTest, AServerIgnoringTheRangeRestartsTheFile) {
  put("a.bin", A);
  put("b.bin.part", std::string(500, 'x'));  // not even the right bytes: all of it is replaced
  EXPECT_THAT(run("/norange"), ElementsAre(final_progress(), done()));
  EXPECT_EQ(content("b.bin"), B);
  EXPECT_THAT(server.access_lines(1), ElementsAre("/norange/models/sam3/b.bin \"bytes=500-\" 200"));
}

TEST_F(ModelDownloadNginxTest, ErrorStatusesAndBadLengthsEndTheRun) {
  struct Case {
    std::string tree;
    std::string message;
    std::string part_b;  // b.bin.part afterwards
  };
  const Case cases[] = {
      {"/missing", "downloading a.bin: 404 Not Found for " + server.url("/missing/models/sam3/a.bin"), "<absent>"},
      {"/unavailable",
       "downloading a.bin: 503 Service Temporarily Unavailable for " + server.url("/unavailable/models/sam3/a.bin"),
       "<absent>"},
      {"/short", "b.bin: got 5000 bytes, expected 98304 — will resume on retry", B.substr(0, 5000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tree);
    fs::remove_all(dir());
    EXPECT_THAT(run(c.tree), ElementsAre(error(c.message)));
    EXPECT_EQ(content("b.bin.part"), c.part_b);
    EXPECT_EQ(content("b.bin"), "<absent>");
    EXPECT_FALSE(worker.try_receive());
  }
  // The next run finds the short part file and asks only for the rest, which the server lacks.
  EXPECT_THAT(run("/short"), ElementsAre(error("downloading b.bin: 416 Requested Range Not Satisfiable for " +
                                               server.url("/short/models/sam3/b.bin"))));
  EXPECT_EQ(content("b.bin.part"), B.substr(0, 5000));
}

TEST_F(ModelDownloadNginxTest, CancelKeepsThePartFileAndTheNextRunResumes) {
  put("a.bin", A);
  cancel_on_progress = true;  // pause at the first progress event, 200 ms into the slow body
  auto events = run("/slow");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "model:progress");
  EXPECT_EQ(events[1], error("download cancelled"));
  const std::string part = content("b.bin.part");
  EXPECT_GT(part.size(), 0u);
  EXPECT_LT(part.size(), B.size());
  EXPECT_EQ(part, B.substr(0, part.size()));
  EXPECT_FALSE(worker.try_receive());

  cancel_on_progress = false;
  EXPECT_THAT(run(""), ElementsAre(final_progress(), done()));
  EXPECT_EQ(content("b.bin"), B);
  EXPECT_THAT(server.access_lines(2).back(), "/models/sam3/b.bin \"bytes=" + std::to_string(part.size()) + "-\" 206");
}

TEST_F(ModelDownloadNginxTest, ProgressOnASlowBodyIsAtLeast200MillisecondsApart) {
  put("a.bin", A);
  const auto started = std::chrono::steady_clock::now();
  auto events = run("/slow");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_GE(events.size(), 3u);  // progress while b.bin arrives, the final one, done
  EXPECT_LE(events.size() - 2, static_cast<size_t>(elapsed / std::chrono::milliseconds(200)));
  EXPECT_EQ(events[events.size() - 2], final_progress());
  EXPECT_EQ(events.back(), done());
  const auto times = sink.times();
  uint64_t previous = 0;
  for (size_t i = 0; i + 2 < events.size(); ++i) {
    SCOPED_TRACE(events[i].payload);
    EXPECT_EQ(events[i].name, "model:progress");
    const auto since = i == 0 ? times[0] - started : times[i] - times[i - 1];
    EXPECT_GE(since, std::chrono::milliseconds(200));
    const uint64_t received = nlohmann::json::parse(events[i].payload)["received"];
    EXPECT_GT(received, previous);  // a.bin's 1000 bytes and a growing part of b.bin
    EXPECT_LE(received, TOTAL);     // the last chunk may fall due for a throttled event of its own
    previous = received;
  }
}

TEST_F(ModelDownloadNginxTest, AFileChangedBetweenTwoRunsIsFetchedWhole) {
  put("a.bin", A);
  cancel_on_progress = true;  // pause at the first progress event, 200 ms into the slow body
  ASSERT_EQ(run("/slow").back(), error("download cancelled"));
  const size_t kept = content("b.bin.part").size();
  ASSERT_GT(kept, 0u);

  // A new version of the file, the same length, appears on the server.
  const std::string changed = pattern(B.size(), 9);
  const fs::path served = server.www() / "slow" / "models" / "sam3" / "b.bin";
  std::ofstream(served, std::ios::binary | std::ios::trunc) << changed;
  fs::last_write_time(served, fs::file_time_type::clock::now());
  cancel_on_progress = false;
  const auto events = run("/slow");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], final_progress());
  EXPECT_EQ(events.back(), done());
  EXPECT_EQ(content("b.bin"), changed);
  // The resume asked for the rest of the old version only; the server sent the new one whole.
  EXPECT_EQ(server.access_lines(2).back(), "/slow/models/sam3/b.bin \"bytes=" + std::to_string(kept) + "-\" 200");
}

TEST_F(ModelDownloadNginxTest, LinksAndOtherFilesAtOurNamesAreReplacedNeverWrittenThrough) {
  testing::TempDir outside;
  const fs::path victim = outside / "victim.bin";
  struct Case {
    const char* what;
    std::string tree;
    std::string victim;  // the file elsewhere, before and after
    std::function<void()> place;
    std::vector<std::string> requests;  // what the server saw
  };
  const Case cases[] = {
      {"the part file is a link to a shorter file (a resume would be answered 206)",
       "",
       B.substr(0, 40000),
       [&] { fs::create_symlink(victim, dir() / "b.bin.part"); },
       {"/models/sam3/b.bin \"-\" 200"}},
      {"the part file is a link, the server ignores ranges (answered 200)",
       "/norange",
       std::string(500, 'x'),
       [&] { fs::create_symlink(victim, dir() / "b.bin.part"); },
       {"/norange/models/sam3/b.bin \"-\" 200"}},
      {"the part file is a second name of another file",
       "",
       B.substr(0, 40000),
       [&] { fs::create_hard_link(victim, dir() / "b.bin.part"); },
       {"/models/sam3/b.bin \"-\" 200"}},
      {"the part file is a named pipe",
       "",
       "",
       [&] { ASSERT_EQ(::mkfifo((dir() / "b.bin.part").c_str(), 0600), 0); },
       {"/models/sam3/b.bin \"-\" 200"}},
      {"the final name is a link to a file of another size",
       "",
       std::string(999, 'v'),
       [&] {
         fs::remove(dir() / "a.bin");
         fs::create_symlink(victim, dir() / "a.bin");
       },
       {"/models/sam3/a.bin \"-\" 200", "/models/sam3/b.bin \"-\" 200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    put("a.bin", A);
    std::ofstream(victim, std::ios::binary | std::ios::trunc) << c.victim;
    c.place();
    const size_t seen = server.access_lines().size();
    EXPECT_THAT(run(c.tree), ElementsAre(final_progress(), done()));
    EXPECT_EQ(content("a.bin"), A);
    EXPECT_EQ(content("b.bin"), B);
    for (const char* name : {"a.bin", "b.bin"}) {
      EXPECT_EQ(fs::symlink_status(dir() / name).type(), fs::file_type::regular) << name;
      EXPECT_EQ(fs::hard_link_count(dir() / name), 1u) << name;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "b.bin.part")));
    EXPECT_EQ(testing::file_contents(victim), c.victim);  // byte for byte
    const auto lines = server.access_lines(seen + c.requests.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end()), c.requests);
    EXPECT_TRUE(reloaded());
  }
}

TEST_F(ModelDownloadNginxTest, ARedirectLoopEndsAfterTenRedirects) {
  const auto events = run("/loop");
  ASSERT_EQ(events.size(), 1u);
  const std::string message = nlohmann::json::parse(events[0].payload)["message"];
  EXPECT_THAT(message, StartsWith("downloading a.bin: "));
  EXPECT_THAT(message, HasSubstr("10"));
  EXPECT_EQ(server.access_lines(11).size(), 11u);  // the request and ten redirects
  EXPECT_EQ(content("a.bin.part"), "<absent>");
}

TEST_F(ModelDownloadNginxTest, HttpsIsVerifiedAndNeverRedirectedToPlainHttp) {
  // A certificate the client trusts: an ordinary download over HTTP/2.
  EXPECT_THAT(run("", /*https=*/true), ElementsAre(final_progress(), done()));
  EXPECT_EQ(content("b.bin"), B);

  // An error status over HTTP/2 (no reason phrase on the wire) still reads as people know it.
  fs::remove_all(dir());
  EXPECT_THAT(run("/missing", true), ElementsAre(error("downloading a.bin: 404 Not Found for " +
                                                       server.https_url("/missing/models/sam3/a.bin"))));

  // A redirect to plain http is refused before anything is written.
  ASSERT_EQ(server.access_lines(3).size(), 3u);  // a.bin, b.bin, the missing a.bin
  const auto events = run("/downgrade", true);
  ASSERT_EQ(events.size(), 1u);
  const std::string message = nlohmann::json::parse(events[0].payload)["message"];
  EXPECT_THAT(message, StartsWith("downloading a.bin: refused redirect to " + server.url("/models/sam3/a.bin")));
  EXPECT_EQ(content("a.bin"), "<absent>");
  EXPECT_EQ(content("a.bin.part"), "<absent>");
  EXPECT_THAT(server.access_lines(4), ElementsAre(::testing::_, ::testing::_, ::testing::_,
                                                  "/downgrade/models/sam3/a.bin \"-\" 302"));  // and nothing after

  // Without the test's certificate the server is not trusted at all.
  client_options.ca_file = (certificates / "none.pem").string();
  std::ofstream(certificates / "none.pem") << "";
  const auto untrusted = run("", true);
  ASSERT_EQ(untrusted.size(), 1u);
  EXPECT_THAT(nlohmann::json::parse(untrusted[0].payload)["message"].get<std::string>(),
              StartsWith("downloading a.bin: "));
  EXPECT_EQ(content("a.bin.part"), "<absent>");
}

TEST_F(ModelDownloadNginxTest, CancelEndsAWaitForAServerThatNeverAnswers) {
  // A listening socket that never accepts: the connection is made, the answer never comes.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  plan.base_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/models/sam3";

  CancelFlag cancel = state->start_download();
  std::thread pause([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state->cancel_download();
  });
  const auto started = std::chrono::steady_clock::now();
  {
    const AppHandle handle{&services, &sink, nullptr};
    run_download(handle, cancel, plan, download_hooks(handle, *state));
  }
  pause.join();
  ::close(fd);
  EXPECT_THAT(sink.take(), ElementsAre(error("download cancelled")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(state->download_running());
}

TEST_F(ModelDownloadNginxTest, ARefusedConnectionNamesTheFile) {
  const int port = testing::NginxServer::free_port();
  plan.base_url = "http://127.0.0.1:" + std::to_string(port) + "/models/sam3";
  CancelFlag cancel = state->start_download();
  {
    const AppHandle handle{&services, &sink, nullptr};
    run_download(handle, cancel, plan, download_hooks(handle, *state));
  }
  auto events = sink.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "model:error");
  const std::string message = nlohmann::json::parse(events[0].payload)["message"];
  EXPECT_THAT(message, StartsWith("downloading a.bin: "));
  EXPECT_THAT(message, HasSubstr("onnect"));
}

TEST_F(ModelDownloadNginxTest, OnlyHttpAndHttpsAreSpoken) {
  put("a.bin", A);
  plan.base_url = "file://" + (server.www() / "models" / "sam3").string();
  CancelFlag cancel = state->start_download();
  {
    const AppHandle handle{&services, &sink, nullptr};
    run_download(handle, cancel, plan, download_hooks(handle, *state));
  }
  auto events = sink.take();
  ASSERT_EQ(events.size(), 1u);
  const std::string message = nlohmann::json::parse(events[0].payload)["message"];
  EXPECT_THAT(message, StartsWith("downloading b.bin: "));
  EXPECT_EQ(content("b.bin"), "<absent>");
}

}  // namespace
}  // namespace spotra
