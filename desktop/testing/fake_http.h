// A scripted HttpClient: answers each URL with a fixed status and body chunks (or a failure) and
// records every request. Chunks can move a fake clock forward and run a hook before they are
// delivered (to set a cancel flag at an exact point).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/http_client.h"

namespace spotra::testing {

struct FakeChunk {
  FakeChunk(std::string b, std::chrono::milliseconds a = {}, std::function<void()> f = {})
      : bytes(std::move(b)), advance(a), before(std::move(f)) {}
  std::string bytes;
  std::chrono::milliseconds advance{0};  // the fake clock moves this far before the chunk
  std::function<void()> before;          // runs before the chunk is delivered
};

struct FakeAnswer {
  int status = 200;
  std::vector<FakeChunk> chunks;
  std::optional<std::string> head_error;  // no head at all: the client's text
  std::optional<std::string> body_error;  // after the chunks the body breaks off with this text
  std::function<void()> before_body_error;
};

struct FakeRequest {
  std::string url;
  uint64_t range_from = 0;
  friend bool operator==(const FakeRequest&, const FakeRequest&) = default;
  friend std::ostream& operator<<(std::ostream& os, const FakeRequest& r) { return os << r.url << " from " << r.range_from; }
};

class FakeHttpClient final : public HttpClient {
 public:
  FakeHttpClient(std::map<std::string, FakeAnswer>& answers, std::vector<FakeRequest>& requests,
                 std::chrono::steady_clock::time_point& clock)
      : answers_(answers), requests_(requests), clock_(clock) {}

  HttpOutcome get(std::string_view url, uint64_t range_from, HttpBodyReceiver& receiver) override {
    requests_.push_back({std::string(url), range_from});
    auto it = answers_.find(std::string(url));
    if (it == answers_.end()) return {HttpOutcome::Kind::kHeadFailed, "no answer scripted"};
    const FakeAnswer& answer = it->second;
    if (answer.head_error) return {HttpOutcome::Kind::kHeadFailed, *answer.head_error};
    HttpHead head{answer.status, std::to_string(answer.status) + " Status for " + std::string(url)};
    if (!receiver.on_head(head)) return {HttpOutcome::Kind::kStopped, {}};
    for (const FakeChunk& chunk : answer.chunks) {
      clock_ += chunk.advance;
      if (chunk.before) chunk.before();
      const auto* p = reinterpret_cast<const uint8_t*>(chunk.bytes.data());
      if (!receiver.on_chunk({p, chunk.bytes.size()})) return {HttpOutcome::Kind::kStopped, {}};
    }
    if (answer.body_error) {
      if (answer.before_body_error) answer.before_body_error();
      return {HttpOutcome::Kind::kBodyFailed, *answer.body_error};
    }
    return {HttpOutcome::Kind::kComplete, {}};
  }

 private:
  std::map<std::string, FakeAnswer>& answers_;
  std::vector<FakeRequest>& requests_;
  std::chrono::steady_clock::time_point& clock_;
};

}  // namespace spotra::testing
