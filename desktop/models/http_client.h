// HttpClient: the HTTP(S) GET with a resumable range and a streamed body that the model download
// needs, behind a small interface so tests can script the server (the program uses
// CurlHttpClient, desktop/curl_http_client.h).
//
// A client may keep connections open between requests; use one client per download run.
// Thread safety: one client is used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace spotra {

// The head of the final answer (after any redirects the client followed).
struct HttpHead {
  int status = 0;
  // The status as people read it, with the address: "404 Not Found for https://host/path" (the
  // standard reason phrase when the server sends none, as over HTTP/2).
  std::string description;
  // Header values that a resumed download checks; empty when the answer has none.
  std::string content_range;
  std::string etag;
  std::string last_modified;
  // The body's codings as the answer names them (a header sent twice: its values joined by ", ");
  // empty when it names none. A client hands the body on as it came, only undoing "chunked".
  std::string content_encoding;
  std::string transfer_encoding;
};

// One GET request.
struct HttpGet {
  std::string url;
  uint64_t range_from = 0;  // > 0: the header "Range: bytes={range_from}-"
  std::string if_range;     // with a range and not empty: the header "If-Range: {if_range}"
};

// What the caller does with one answer. Each method returns false to stop the transfer at once.
class HttpBodyReceiver {
 public:
  virtual ~HttpBodyReceiver() = default;
  // Called once, before the first chunk, when the head of the final answer has arrived.
  virtual bool on_head(const HttpHead& head) = 0;
  // Called for each piece of the body, in order. The bytes are valid during the call only.
  virtual bool on_chunk(std::span<const uint8_t> chunk) = 0;
  // Called while waiting (for the head or for more data), about once a second at least; false
  // abandons the request. The default keeps waiting.
  virtual bool keep_waiting() { return true; }
};

// How one request ended.
struct HttpOutcome {
  enum class Kind {
    kComplete,    // the whole body was delivered (possibly none)
    kStopped,     // a receiver method returned false
    kHeadFailed,  // no answer head: could not connect, send or read the head
    kBodyFailed,  // the head arrived, then the body broke off
  };
  Kind kind = Kind::kComplete;
  std::string error;  // the client's description for kHeadFailed and kBodyFailed
};

class HttpClient {
 public:
  HttpClient() = default;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  virtual ~HttpClient() = default;

  // Sends the request with no other header of the caller's. Redirects are followed. Calls
  // `receiver` on this thread (on_head as soon as the final answer's head has arrived) and returns
  // when the transfer has ended.
  virtual HttpOutcome get(const HttpGet& request, HttpBodyReceiver& receiver) = 0;
};

}  // namespace spotra
