// The program's HttpClient: libcurl's easy interface, one handle per client so that connections
// are reused from one request to the next. Only http and https are spoken. Redirects are followed
// up to MAX_REDIRECTS; those of an https address go to https only (plain http stays allowed only
// where the address itself is http, as for a local server). No user agent or header of its own is
// set; so no Accept-Encoding either, and the body is handed on as it came (only chunked transfer
// coding is undone), with its codings named in the head. A transfer that receives nothing for the stall timeout ends with the client's description
// (TCP keep-alive probes an idle connection meanwhile); a stalled transfer also ends when the
// receiver stops waiting (HttpBodyReceiver::keep_waiting).
//
// Thread safety: a client is used by one thread at a time; clients on different threads are
// independent.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "desktop/models/http_client.h"

namespace spotra {

inline constexpr long MAX_REDIRECTS = 10;

struct CurlClientOptions {
  // A transfer (connecting, waiting for the head or for more of the body) that receives nothing for
  // this long ends. Whole seconds, at least one.
  std::chrono::seconds stall_timeout{60};
  // A PEM file of certificates to trust instead of the system's; empty: the system's.
  std::string ca_file;
};

std::unique_ptr<HttpClient> make_curl_http_client(const CurlClientOptions& options = {});

}  // namespace spotra
