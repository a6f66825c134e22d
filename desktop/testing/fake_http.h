// A scripted HttpClient: answers each URL with a fixed status and body chunks (or a failure) and
// records every request. Chunks can move a fake clock forward and run a hook before they are
// delivered (to set a cancel flag at an exact point); after the last chunk the receiver is asked
// once more whether to keep waiting, as a real client does while it waits for the end.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/models/http_client.h"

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
  std::string content_range;  // the head's Content-Range, ETag and Last-Modified values
  std::string etag;
  std::string last_modified;
  std::string content_encoding;  // and the codings of the body
  std::string transfer_encoding;
  std::vector<FakeChunk> chunks;
  std::optional<std::string> head_error;  // no head at all: the client's text
  std::optional<std::string> body_error;  // after the chunks the body breaks off with this text
  std::function<void()> before_body_error;
  std::function<void()> before_end;  // runs after the last chunk, before the client's last wait
};

struct FakeRequest {
  FakeRequest(std::string u, uint64_t from = 0, std::string validator = {})
      : url(std::move(u)), range_from(from), if_range(std::move(validator)) {}
  std::string url;
  uint64_t range_from = 0;
  std::string if_range;
  friend bool operator==(const FakeRequest&, const FakeRequest&) = default;
  friend std::ostream& operator<<(std::ostream& os, const FakeRequest& r) {
    os << r.url << " from " << r.range_from;
    if (!r.if_range.empty()) os << " if " << r.if_range;
    return os;
  }
};

class FakeHttpClient final : public HttpClient {
 public:
  FakeHttpClient(std::map<std::string, FakeAnswer>& answers, std::vector<FakeRequest>& requests,
                 std::chrono::steady_clock::time_point& clock)
      : answers_(answers), requests_(requests), clock_(clock) {}

  HttpOutcome get(const HttpGet& request, HttpBodyReceiver& receiver) override {
    const std::string& url = request.url;
    requests_.push_back({url, request.range_from, request.if_range});
    auto it = answers_.find(url);
    if (it == answers_.end()) return {HttpOutcome::Kind::kHeadFailed, "no answer scripted"};
    const FakeAnswer& answer = it->second;
    if (answer.head_error) return {HttpOutcome::Kind::kHeadFailed, *answer.head_error};
    HttpHead head;
    head.status = answer.status;
    head.description = std::to_string(answer.status) + " Status for " + url;
    head.content_range = answer.content_range;
    head.etag = answer.etag;
    head.last_modified = answer.last_modified;
    head.content_encoding = answer.content_encoding;
    head.transfer_encoding = answer.transfer_encoding;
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
    // A real client checks in with the receiver once more before it sees the end of the body.
    if (answer.before_end) answer.before_end();
    if (!receiver.keep_waiting()) return {HttpOutcome::Kind::kStopped, {}};
    return {HttpOutcome::Kind::kComplete, {}};
  }

 private:
  std::map<std::string, FakeAnswer>& answers_;
  std::vector<FakeRequest>& requests_;
  std::chrono::steady_clock::time_point& clock_;
};

}  // namespace spotra::testing
