/*
 * Implements HttpClient over one reusable libcurl easy handle and streams each GET to an
 * HttpBodyReceiver. get() resets the handle, sets the range, redirect, stall and callback options,
 * and points all three callbacks at a Transfer on its stack. on_header parses every answer's head
 * into that Transfer and passes only the final head to the receiver, through deliver_head. on_body
 * and on_progress pass on chunks and waits. A receiver refusal or exception sets
 * Transfer::stopped, which makes the current callback fail the transfer, and get() turns curl's
 * result plus that flag into an HttpOutcome.
 */
#include "desktop/models/curl_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <string>
#include <string_view>

namespace spotra {
namespace {

// The standard reason phrase of a status, for answers that carry none (HTTP/2 and later).
std::string_view standard_reason(long code) {
  // Codes not listed yield an empty view, and deliver_head then writes the bare number, as in "299
  // for <url>".
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// Drops leading blanks and trailing blanks and line ends, so a header line's CRLF never reaches a
// stored value.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// Compares ASCII letters case-insensitively, as header names require; strings of different lengths
// never match.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_https(std::string_view url) { return url.size() >= 8 && same_name(url.substr(0, 8), "https://"); }

// What the callbacks of one transfer share.
struct Transfer {
  CURL* curl = nullptr;
  HttpBodyReceiver* receiver = nullptr;
  // The answer whose head is being read (each status line starts a new one: redirects, 1xx).
  long status = 0;
  std::string reason;
  std::string location;  // the Location header's value
  HttpHead head;
  // Keeps deliver_head to a single call of on_head even though both on_header and on_body call it.
  bool head_delivered = false;
  bool stopped = false;  // a receiver method said stop (or threw)
};

// Hands the head of the final answer to the receiver, once. False when the receiver stops.
bool deliver_head(Transfer& t) {
  // A repeated call only reports whether the receiver has stopped in the meantime.
  if (t.head_delivered) return !t.stopped;
  t.head_delivered = true;
  long code = 0;
  // Curl's own code and effective URL are used rather than the parsed status, so the description
  // names the address after redirects.
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  const char* url = nullptr;
  curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &url);
  t.head.status = static_cast<int>(code);
  std::string_view reason = t.reason.empty() ? standard_reason(code) : std::string_view(t.reason);
  t.head.description = std::to_string(code);
  if (!reason.empty()) t.head.description.append(" ").append(reason);
  t.head.description += " for ";
  t.head.description += url ? url : "";
  // Exceptions must not cross curl's C callbacks, so one thrown by the receiver counts as a stop.
  try {
    if (!t.receiver->on_head(t.head)) t.stopped = true;
  } catch (...) {
    t.stopped = true;
  }
  return !t.stopped;
}

// Reads each answer's head: the status line ("HTTP/1.1 206 Partial Content"; HTTP/2 has no
// reason), the headers a resume checks, and the blank line that ends it. The final answer's head
// goes to the receiver at that blank line, before any of the body; heads of answers that curl
// moves on from (a redirect it follows, 1xx) are not delivered.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  // A status line starts a new answer: everything kept from an earlier head, such as a redirect's
  // Location or a 100's headers, is cleared first.
  if (line.starts_with("HTTP/")) {
    t.status = 0;
    t.reason.clear();
    t.location.clear();
    t.head = HttpHead();
    const size_t code_at = line.find(' ');
    if (code_at != std::string_view::npos) {
      std::string_view rest = line.substr(code_at + 1);
      // For "HTTP/1.1 206 Partial Content" the rest is "206 Partial Content": from_chars reads
      // 206, and the text after the next space becomes the reason. "HTTP/2 200" has no second
      // space, so the reason stays empty.
      std::from_chars(rest.data(), rest.data() + rest.size(), t.status);
      const size_t reason_at = rest.find(' ');
      if (reason_at != std::string_view::npos) t.reason = std::string(trim(rest.substr(reason_at + 1)));
    }
    return n;
  }
  const std::string_view content = trim(line);
  if (content.empty()) {
    // An interim 1xx head is skipped; its real answer follows with a new status line.
    if (t.status >= 100 && t.status <= 199) return n;
    if (t.status >= 300 && t.status <= 399 && !t.location.empty()) return n;  // followed, or refused by curl
    // A 3xx without Location counts as final and is delivered. Returning 0 instead of n makes curl
    // abort the transfer.
    return deliver_head(t) ? n : 0;
  }
  const size_t colon = content.find(':');
  // Lines without a colon, such as folded or malformed lines, are ignored.
  if (colon == std::string_view::npos) return n;
  const std::string_view name = trim(content.substr(0, colon));
  const std::string value(trim(content.substr(colon + 1)));
  if (same_name(name, "Location")) t.location = value;
  if (same_name(name, "Content-Range")) t.head.content_range = value;
  if (same_name(name, "ETag")) t.head.etag = value;
  if (same_name(name, "Last-Modified")) t.head.last_modified = value;
  // Codings are lists that may come in several headers.
  auto add_to_list = [&value](std::string& list) { list.append(list.empty() ? "" : ", ").append(value); };
  if (same_name(name, "Content-Encoding")) add_to_list(t.head.content_encoding);
  if (same_name(name, "Transfer-Encoding")) add_to_list(t.head.transfer_encoding);
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The head is delivered here too when it is still pending, so on_head always comes before the
  // first chunk.
  if (!deliver_head(t)) return CURL_WRITEFUNC_ERROR;
  try {
    if (!t.receiver->on_chunk({reinterpret_cast<const uint8_t*>(data), n})) t.stopped = true;
  } catch (...) {
    t.stopped = true;
  }
  return t.stopped ? CURL_WRITEFUNC_ERROR : n;
}

// Returning non-zero makes curl abort the transfer, so a stop is honoured even while no data
// arrives.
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
  // curl_global_init must run before any easy handle is made and is not thread-safe, so call_once
  // serialises the clients' first use.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(CurlClientOptions options) : options_(std::move(options)) {
    init_curl_once();
    // curl_ may stay null here; get() then fails at once with kHeadFailed rather than the
    // constructor failing.
    curl_ = curl_easy_init();
  }
  ~CurlHttpClient() override {
    if (curl_) curl_easy_cleanup(curl_);
  }

  HttpOutcome get(const HttpGet& request, HttpBodyReceiver& receiver) override {
    if (!curl_) return {HttpOutcome::Kind::kHeadFailed, "could not start the HTTP client"};
    Transfer t;
    t.curl = curl_;
    t.receiver = &receiver;
    char error[CURL_ERROR_SIZE] = {};
    // For range_from 1000 this gives "1000-", an open range to the end; it is only used when
    // range_from is above zero.
    const std::string range = std::to_string(request.range_from) + "-";
    const std::string if_range = "If-Range: " + request.if_range;
    curl_slist* headers = nullptr;
    // If-Range is sent only together with a range and a non-empty validator, matching HttpGet's
    // rule.
    if (request.range_from > 0 && !request.if_range.empty()) headers = curl_slist_append(nullptr, if_range.c_str());
    // Clamps the timeout to at least one second: a stall_timeout of 0 becomes 1, as the options
    // require.
    const long stall = std::max<long>(1, static_cast<long>(options_.stall_timeout.count()));

    curl_easy_reset(curl_);  // keeps the connection cache; clears the previous request's options
    curl_easy_setopt(curl_, CURLOPT_URL, request.url.c_str());
    // A null value clears any range, so a request from 0 never carries one.
    curl_easy_setopt(curl_, CURLOPT_RANGE, request.range_from > 0 ? range.c_str() : nullptr);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    // A request to an https address may be redirected only to https; an http address may go to
    // either.
    curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, is_https(request.url) ? "https" : "http,https");
    curl_easy_setopt(curl_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is no head of ours
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, stall);
    // With a limit of 1 byte per second for stall seconds, a transfer that receives nothing for
    // that long is aborted.
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, stall);
    curl_easy_setopt(curl_, CURLOPT_TCP_KEEPALIVE, 1L);
    // Keep-alive probes start within 30 seconds and repeat within 15, sooner when the stall
    // timeout is shorter.
    curl_easy_setopt(curl_, CURLOPT_TCP_KEEPIDLE, std::min(stall, 30L));
    curl_easy_setopt(curl_, CURLOPT_TCP_KEEPINTVL, std::min(stall, 15L));
    if (!options_.ca_file.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, options_.ca_file.c_str());
    // NOSIGNAL keeps curl from using signals for timeouts, which a multithreaded program needs.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 256L * 1024);  // fewer, larger writes of a big body
    // The error buffer and the Transfer live on this stack frame, which lasts through
    // curl_easy_perform.
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &t);

    const CURLcode rc = curl_easy_perform(curl_);
    // The handle is taken off the header list before the list is freed, so the reused handle never
    // points to freed memory.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    // Checked before rc, because a stop makes curl report a write or abort error.
    if (t.stopped) return {HttpOutcome::Kind::kStopped, {}};
    if (rc == CURLE_OK) {
      // Defensive: a final answer always has its head delivered at its blank line.
      if (!deliver_head(t)) return {HttpOutcome::Kind::kStopped, {}};
      return {HttpOutcome::Kind::kComplete, {}};
    }
    std::string text = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
    // Once a head has been delivered, any failure is a broken body rather than a failed request.
    if (t.head_delivered) return {HttpOutcome::Kind::kBodyFailed, std::move(text)};
    // A 3xx whose Location curl refused to follow ends with CURLE_UNSUPPORTED_PROTOCOL; its kept
    // Location names the refused target in the text.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && t.status >= 300 && t.status <= 399 && !t.location.empty()) {
      text = "refused redirect to " + t.location + " (" + text + ")";
    }
    return {HttpOutcome::Kind::kHeadFailed, std::move(text)};
  }

 private:
  CurlClientOptions options_;
  CURL* curl_ = nullptr;
};

}  // namespace

// The client is returned as the HttpClient interface, so callers and tests depend only on that
// interface.
std::unique_ptr<HttpClient> make_curl_http_client(const CurlClientOptions& options) {
  return std::make_unique<CurlHttpClient>(options);
}

}  // namespace spotra
