#include "desktop/curl_http_client.h"

#include <curl/curl.h>

#include <mutex>
#include <string>

namespace spotra {
namespace {

// What the callbacks of one transfer share.
struct Transfer {
  CURL* curl = nullptr;
  HttpBodyReceiver* receiver = nullptr;
  std::string reason;  // the reason phrase of the last status line seen
  bool head_delivered = false;
  bool stopped = false;  // a receiver method said stop (or threw)
};

// Hands the head of the final answer to the receiver, once. False when the receiver stops.
bool deliver_head(Transfer& t) {
  if (t.head_delivered) return true;
  t.head_delivered = true;
  long code = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  const char* url = nullptr;
  curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &url);
  HttpHead head;
  head.status = static_cast<int>(code);
  head.description = std::to_string(code);
  if (!t.reason.empty()) head.description += " " + t.reason;
  head.description += " for ";
  head.description += url ? url : "";
  try {
    if (!t.receiver->on_head(head)) t.stopped = true;
  } catch (...) {
    t.stopped = true;
  }
  return !t.stopped;
}

// Keeps the reason phrase of every status line ("HTTP/1.1 206 Partial Content"); the last one is
// the final answer's. HTTP/2 has none.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.reason.clear();
    const size_t code_at = line.find(' ');
    const size_t reason_at = code_at == std::string_view::npos ? code_at : line.find(' ', code_at + 1);
    if (reason_at != std::string_view::npos) {
      std::string_view reason = line.substr(reason_at + 1);
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' ')) {
        reason.remove_suffix(1);
      }
      t.reason = std::string(reason);
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!deliver_head(t)) return CURL_WRITEFUNC_ERROR;
  try {
    if (!t.receiver->on_chunk({reinterpret_cast<const uint8_t*>(data), n})) t.stopped = true;
  } catch (...) {
    t.stopped = true;
  }
  return t.stopped ? CURL_WRITEFUNC_ERROR : n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    if (!t.receiver->keep_waiting()) t.stopped = true;
  } catch (...) {
    t.stopped = true;
  }
  return t.stopped ? 1 : 0;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient() {
    init_curl_once();
    curl_ = curl_easy_init();
  }
  ~CurlHttpClient() override {
    if (curl_) curl_easy_cleanup(curl_);
  }

  HttpOutcome get(std::string_view url, uint64_t range_from, HttpBodyReceiver& receiver) override {
    if (!curl_) return {HttpOutcome::Kind::kHeadFailed, "could not start the HTTP client"};
    Transfer t;
    t.curl = curl_;
    t.receiver = &receiver;
    char error[CURL_ERROR_SIZE] = {};
    const std::string url_text(url);
    const std::string range = std::to_string(range_from) + "-";

    curl_easy_reset(curl_);  // keeps the connection cache; clears the previous request's options
    curl_easy_setopt(curl_, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(curl_, CURLOPT_RANGE, range_from > 0 ? range.c_str() : nullptr);
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 256L * 1024);  // fewer, larger writes of a big body
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &t);

    const CURLcode rc = curl_easy_perform(curl_);
    if (t.stopped) return {HttpOutcome::Kind::kStopped, {}};
    if (rc == CURLE_OK) {
      // An empty body calls no write callback: the head is delivered here.
      if (!deliver_head(t)) return {HttpOutcome::Kind::kStopped, {}};
      return {HttpOutcome::Kind::kComplete, {}};
    }
    std::string text = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    // A final answer's head arrived (not just a redirect that could not be followed): the body
    // broke off, possibly before its first byte.
    if (code != 0 && (code < 300 || code > 399)) {
      if (!deliver_head(t)) return {HttpOutcome::Kind::kStopped, {}};
      return {HttpOutcome::Kind::kBodyFailed, std::move(text)};
    }
    return {HttpOutcome::Kind::kHeadFailed, std::move(text)};
  }

 private:
  CURL* curl_ = nullptr;
};

}  // namespace

std::unique_ptr<HttpClient> make_curl_http_client() { return std::make_unique<CurlHttpClient>(); }

}  // namespace spotra
