// The model download through libcurl against a small scripted server on 127.0.0.1 that misbehaves
// as nginx will not: a resume answered from the wrong byte, an endless body, silence before or
// after the head, and a head that comes well before its body. Each run ends in a complete, correct
// file or a clear error, and the part file never grows past the listed size and one read buffer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "desktop/curl_http_client.h"
#include "desktop/model_download.h"
#include "desktop/testing/download_fixture.h"
#include "desktop/testing/scripted_http_server.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::Event;
using testing::ScriptedHttpServer;
using ::testing::StartsWith;

constexpr uint64_t SIZE = 96 * 1024;
constexpr ModelFile FILES[] = {{"b.bin", SIZE}};
constexpr uint64_t READ_BUFFER = 256 * 1024;  // the client's receive buffer

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
  return bytes;
}
const std::string B = pattern(SIZE);

Event done() { return {"model:done", "{}"}; }
Event final_progress() {
  return {"model:progress", "{\"received\":" + std::to_string(SIZE) + ",\"total\":" + std::to_string(SIZE) + "}"};
}
std::string message_of(const Event& event) { return nlohmann::json::parse(event.payload).value("message", ""); }

// The correct answer to a request: the whole file, or the rest of it from a "bytes={n}-" range.
void serve_correctly(const ScriptedHttpServer::Request& request, ScriptedHttpServer::Connection& c) {
  size_t from = 0;
  if (!request.range.empty()) from = std::stoul(request.range.substr(6));
  if (from == 0) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(SIZE) + "\r\nConnection: close\r\n\r\n" + B);
  } else {
    c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
           std::to_string(SIZE - 1) + "/" + std::to_string(SIZE) +
           "\r\nContent-Length: " + std::to_string(SIZE - from) + "\r\nConnection: close\r\n\r\n" + B.substr(from));
  }
}

class ModelDownloadScriptedTest : public testing::DownloadFixture {
 protected:
  ModelDownloadScriptedTest() {
    plan.files = FILES;
    plan.total = SIZE;
    plan.make_client = [] {
      CurlClientOptions options;
      options.stall_timeout = std::chrono::seconds(1);  // instead of a minute
      return make_curl_http_client(options);
    };
  }

  // Serves with `handler` for the first `misbehaving` requests, correctly after that.
  void serve(ScriptedHttpServer::Handler handler, int misbehaving = 1) {
    server =
        std::make_unique<ScriptedHttpServer>([handler, misbehaving, seen = 0](const auto& request, auto& c) mutable {
          if (seen++ < misbehaving) {
            handler(request, c);
          } else {
            serve_correctly(request, c);
          }
        });
    ASSERT_TRUE(server->listening());
    plan.base_url = server->url("/models/sam3");
  }
  std::vector<Event> run() { return run_under(state->start_download()); }
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server->requests()) out.push_back(r.range);
    return out;
  }

  std::unique_ptr<ScriptedHttpServer> server;
};

TEST_F(ModelDownloadScriptedTest, AResumeFromTheWrongByteIsNotAppended) {
  put("b.bin.part", B.substr(0, 30000));
  serve([](const auto&, auto& c) {  // ignores the range but says 206, sending the whole file again
    c.send(
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-98303/98304\r\nContent-Length: 98304\r\n"
        "Connection: close\r\n\r\n" +
        B);
  });
  EXPECT_THAT(run(),
              ElementsAre(Event{"model:error", nlohmann::json{{"message",
                                                               "downloading b.bin: the server answered with the range "
                                                               "\"bytes 0-98303/98304\" to a request for bytes from "
                                                               "30000 of 98304"}}
                                                   .dump()}));
  EXPECT_EQ(content("b.bin.part"), B.substr(0, 30000));
  EXPECT_EQ(content("b.bin"), testing::ABSENT);

  EXPECT_THAT(run(), ElementsAre(final_progress(), done()));
  EXPECT_EQ(content("b.bin"), B);
  EXPECT_THAT(ranges(), ElementsAre("bytes=30000-", "bytes=30000-"));
}

TEST_F(ModelDownloadScriptedTest, AnEndlessBodyStopsPastTheListedSize) {
  serve([](const auto&, auto& c) {
    if (!c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
    const std::string block(64 * 1024, 'x');
    while (c.send(block)) {
    }
  });
  const auto events = run();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(message_of(events[0]), StartsWith("b.bin: got "));
  EXPECT_THAT(message_of(events[0]), ::testing::EndsWith(" bytes, expected 98304 — will resume on retry"));
  const uint64_t kept = fs::file_size(dir() / "b.bin.part");
  EXPECT_GT(kept, SIZE);
  EXPECT_LE(kept, SIZE + READ_BUFFER);
  EXPECT_EQ(message_of(events[0]),
            "b.bin: got " + std::to_string(kept) + " bytes, expected 98304 — will resume on retry");

  // The over-long part file is dropped and the file fetched again from the start.
  EXPECT_THAT(run(), ElementsAre(final_progress(), done()));
  EXPECT_EQ(content("b.bin"), B);
  EXPECT_THAT(ranges(), ElementsAre("", ""));
}

TEST_F(ModelDownloadScriptedTest, SilenceEndsTheTransferAndTheNextRunResumes) {
  struct Case {
    const char* what;
    ScriptedHttpServer::Handler handler;
    std::string message_start;
    std::string part;  // b.bin.part afterwards
  };
  const Case cases[] = {
      {"no head", [](const auto&, auto& c) { c.wait_silently(); }, "downloading b.bin: ", testing::ABSENT},
      {"silence after the head and some bytes",
       [](const auto&, auto& c) {
         if (c.send("HTTP/1.1 200 OK\r\nContent-Length: 98304\r\nConnection: close\r\n\r\n" + B.substr(0, 1000))) {
           c.wait_silently();
         }
       },
       "b.bin interrupted: ", B.substr(0, 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    serve(c.handler);
    const auto started = std::chrono::steady_clock::now();
    const auto events = run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "model:error");
    EXPECT_THAT(message_of(events[0]), StartsWith(c.message_start));
    EXPECT_THAT(message_of(events[0]), ::testing::HasSubstr("too slow"));
    EXPECT_EQ(content("b.bin.part"), c.part);

    EXPECT_THAT(run(), ElementsAre(final_progress(), done()));
    EXPECT_EQ(content("b.bin"), B);
    const std::string resume = c.part == testing::ABSENT ? "" : "bytes=1000-";
    EXPECT_THAT(ranges(), ElementsAre("", resume));
  }
}

TEST_F(ModelDownloadScriptedTest, TheFirstProgressIsTimedFromTheHead) {
  // The head, then 300 ms of nothing, then the whole body at once: its first chunk is past the
  // interval since the head, so it is reported; the rest follows within the interval.
  serve([](const auto&, auto& c) {
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 98304\r\nConnection: close\r\n\r\n")) return;
    c.pause(std::chrono::milliseconds(300));
    c.send(B);
  });
  const auto events = run();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "model:progress");
  EXPECT_EQ(events[1], final_progress());
  EXPECT_EQ(events[2], done());
  EXPECT_EQ(content("b.bin"), B);
}

}  // namespace
}  // namespace spotra
