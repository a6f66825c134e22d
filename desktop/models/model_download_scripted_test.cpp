// The model download through libcurl against a small scripted server on 127.0.0.1 that misbehaves
// as nginx will not: a resume answered from the wrong byte, an endless body, silence before or
// after the head, a head that comes well before its body, encoded bodies, a 206 of a changed file
// (If-Range ignored), and a link put in place of the part file while the request is under way. Each run ends in a complete, correct
// file or a clear error, and the part file never grows past the listed size and one read buffer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/testing/temp_dir.h"
#include "desktop/models/curl_http_client.h"
#include "desktop/models/model_download.h"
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

// `bytes` compressed as a zlib stream ("deflate" in HTTP) or, with `gzip`, as a gzip member.
std::string compressed(const std::string& bytes, bool gzip) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Answers each request with the next of `answers` (then correctly): a list of whole answers.
ScriptedHttpServer::Handler in_turn(std::vector<std::string> answers) {
  return [answers = std::move(answers), next = size_t{0}](const auto& request, auto& c) mutable {
    if (next < answers.size()) {
      c.send(answers[next++]);
    } else {
      serve_correctly(request, c);
    }
  };
}

TEST_F(ModelDownloadScriptedTest, EncodedAnswersAreRefusedAndNothingOfThemIsKept) {
  const std::string gzip = compressed(B, true);
  const std::string deflate = compressed(B, false);
  ASSERT_EQ(gzip.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
  auto encoded = [](int status, const std::string& header, const std::string& body) {
    const std::string range = status == 206 ? "Content-Range: bytes 30000-98303/98304\r\n" : "";
    return "HTTP/1.1 " + std::to_string(status) + (status == 206 ? " Partial Content" : " OK") + "\r\n" + range +
           header + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::string chunked_gzip =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n" + [&] {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", gzip.size());
        return size + gzip + "\r\n0\r\n\r\n";
      }();
  const std::string refused = "downloading b.bin: the server sent the file encoded (";
  struct Case {
    const char* what;
    std::string part;  // b.bin.part before (and after) the refused answer
    std::string answer;
    std::string message;
    std::vector<std::string> ranges;  // of the refused run and the next one
  };
  const Case cases[] = {
      {"gzip",
       testing::ABSENT,
       encoded(200, "Content-Encoding: gzip", gzip),
       refused + "Content-Encoding: gzip), not as its own bytes",
       {"", ""}},
      {"deflate",
       testing::ABSENT,
       encoded(200, "Content-Encoding: deflate", deflate),
       refused + "Content-Encoding: deflate), not as its own bytes",
       {"", ""}},
      {"gzip after identity, in two headers",
       testing::ABSENT,
       encoded(200, "Content-Encoding: identity\r\nContent-Encoding: GZIP", gzip),
       refused + "Content-Encoding: GZIP), not as its own bytes",
       {"", ""}},
      {"gzip as a transfer coding",
       testing::ABSENT,
       chunked_gzip,
       refused + "Transfer-Encoding: gzip), not as its own bytes",
       {"", ""}},
      {"gzip to a resume",
       B.substr(0, 30000),
       encoded(206, "Content-Encoding: gzip", compressed(B.substr(30000), true)),
       refused + "Content-Encoding: gzip), not as its own bytes",
       {"bytes=30000-", "bytes=30000-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    if (c.part != testing::ABSENT) put("b.bin.part", c.part);
    server = std::make_unique<ScriptedHttpServer>(in_turn({c.answer}));
    plan.base_url = server->url("/models/sam3");
    EXPECT_THAT(run(), ElementsAre(Event{"model:error", nlohmann::json{{"message", c.message}}.dump()}));
    EXPECT_EQ(content("b.bin.part"), c.part);  // not a byte of the encoded body
    EXPECT_EQ(content("b.bin"), testing::ABSENT);

    EXPECT_THAT(run(), ElementsAre(final_progress(), done()));
    EXPECT_EQ(content("b.bin"), B);
    EXPECT_THAT(ranges(), ::testing::ElementsAreArray(c.ranges));
  }

  // "identity" is no coding at all.
  fs::remove_all(dir());
  server = std::make_unique<ScriptedHttpServer>(in_turn({encoded(200, "Content-Encoding: identity", B)}));
  plan.base_url = server->url("/models/sam3");
  EXPECT_THAT(run(), ElementsAre(final_progress(), done()));
  EXPECT_EQ(content("b.bin"), B);
}

TEST_F(ModelDownloadScriptedTest, A206OfAChangedFileIsRefusedAndTheFileFetchedWhole) {
  const std::string changed = pattern(SIZE + 7).substr(7);  // the same length, other bytes
  auto head = [](int status, const std::string& validators, size_t from) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + (status == 206 ? " Partial Content" : " OK") + "\r\n";
    if (status == 206) {
      text += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(SIZE - 1) + "/" +
              std::to_string(SIZE) + "\r\n";
    }
    return text + validators + "Content-Length: " + std::to_string(SIZE - from) + "\r\nConnection: close\r\n\r\n";
  };
  const std::string v1 = "ETag: \"v1\"\r\nLast-Modified: Mon, 14 Dec 2026 10:00:00 GMT\r\n";
  const std::string v2 = "ETag: \"v2\"\r\nLast-Modified: Mon, 14 Dec 2026 10:00:00 GMT\r\n";
  const std::string lm1 = "Last-Modified: Mon, 14 Dec 2026 10:00:00 GMT\r\n";
  const std::string lm2 = "Last-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n";
  struct Case {
    const char* what;
    std::string first;   // validators of the answer that starts the part file
    std::string resume;  // validators of the 206 that ignores If-Range
    std::string if_range;
  };
  const Case cases[] = {
      {"a new ETag", v1, v2, "\"v1\""},
      {"a new Last-Modified, no ETag", lm1, lm2, "Mon, 14 Dec 2026 10:00:00 GMT"},
      {"a weak ETag where there was a strong one", v1, "ETag: W/\"v1\"\r\n", "\"v1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    // Run 1: the old version breaks off after 30,000 bytes. Run 2: the server ignores If-Range and
    // sends the rest of the new version. Run 3: the new version whole.
    server = std::make_unique<ScriptedHttpServer>(in_turn({
        head(200, c.first, 0) + B.substr(0, 30000),
        head(206, c.resume, 30000) + changed.substr(30000),
        head(200, c.resume, 0) + changed,
    }));
    plan.base_url = server->url("/models/sam3");
    ASSERT_THAT(message_of(run().at(0)), StartsWith("b.bin interrupted: "));
    EXPECT_EQ(content("b.bin.part"), B.substr(0, 30000));

    EXPECT_THAT(run(), ElementsAre(Event{"model:error", nlohmann::json{{"message",
                                                                        "downloading b.bin: the server sent the rest "
                                                                        "of a changed file; it will be fetched whole "
                                                                        "on the next run"}}
                                                            .dump()}));
    EXPECT_EQ(content("b.bin.part"), testing::ABSENT);
    EXPECT_EQ(content("b.bin"), testing::ABSENT);

    EXPECT_THAT(run(), ElementsAre(final_progress(), done()));
    EXPECT_EQ(content("b.bin"), changed);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].range, "bytes=30000-");
    EXPECT_EQ(requests[1].if_range, c.if_range);
    EXPECT_EQ(requests[2].range, "");
  }

  // The same version resumes as ever.
  fs::remove_all(dir());
  server = std::make_unique<ScriptedHttpServer>(
      in_turn({head(200, v1, 0) + B.substr(0, 30000), head(206, v1, 30000) + B.substr(30000)}));
  plan.base_url = server->url("/models/sam3");
  ASSERT_THAT(message_of(run().at(0)), StartsWith("b.bin interrupted: "));
  EXPECT_THAT(run(), ElementsAre(final_progress(), done()));
  EXPECT_EQ(content("b.bin"), B);
}

TEST_F(ModelDownloadScriptedTest, ALinkPutInPlaceOfThePartFileIsNeverWrittenThrough) {
  // While the request is on its way, the part file is swapped for a link to a file elsewhere.
  testing::TempDir outside;
  const fs::path victim = outside / "victim.bin";
  const std::string victim_bytes = pattern(50000).substr(0, 40000);
  auto swap_then = [&](ScriptedHttpServer::Handler answer) -> ScriptedHttpServer::Handler {
    return [&victim, this, answer](const auto& request, auto& c) {
      fs::remove(dir() / "b.bin.part");
      fs::create_symlink(victim, dir() / "b.bin.part");
      answer(request, c);
    };
  };
  struct Case {
    const char* what;
    ScriptedHttpServer::Handler handler;
    std::string message;  // of the first run; empty: it succeeds
  };
  const Case cases[] = {
      {"answered 206: appending would write through the link", swap_then(serve_correctly),
       "Too many levels of symbolic links (os error 40)"},
      {"answered 200: a new part file replaces the link", swap_then([](const auto&, auto& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 98304\r\nConnection: close\r\n\r\n" + B);
       }),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    std::ofstream(victim, std::ios::binary | std::ios::trunc) << victim_bytes;
    put("b.bin.part", B.substr(0, 30000));
    serve(c.handler);
    const auto events = run();
    if (c.message.empty()) {
      EXPECT_THAT(events, ElementsAre(final_progress(), done()));
    } else {
      EXPECT_THAT(events, ElementsAre(Event{"model:error", nlohmann::json{{"message", c.message}}.dump()}));
      EXPECT_TRUE(fs::is_symlink(dir() / "b.bin.part"));
      // The next run removes the link as a damaged part file and fetches the file from byte 0.
      EXPECT_THAT(run(), ElementsAre(final_progress(), done()));
      EXPECT_THAT(ranges(), ElementsAre("bytes=30000-", ""));
    }
    EXPECT_EQ(content("b.bin"), B);
    EXPECT_FALSE(fs::is_symlink(dir() / "b.bin"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "b.bin.part")));
    EXPECT_EQ(testing::file_contents(victim), victim_bytes);  // byte for byte
  }
}

}  // namespace
}  // namespace spotra
