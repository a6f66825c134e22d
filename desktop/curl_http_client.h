// The program's HttpClient: libcurl's easy interface, one handle per client so that connections
// are reused from one request to the next. Only http and https are spoken, also after redirects;
// no time-out, user agent or header of its own is set (a stalled transfer ends when the receiver
// stops waiting, see HttpBodyReceiver::keep_waiting).
//
// Thread safety: a client is used by one thread at a time; clients on different threads are
// independent.
#pragma once

#include <memory>

#include "desktop/http_client.h"

namespace spotra {

std::unique_ptr<HttpClient> make_curl_http_client();

}  // namespace spotra
