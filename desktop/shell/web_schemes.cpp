/*
 * Serves the view's two custom schemes from within the program instead of the network.
 * register_web_schemes marks both schemes secure and CORS-enabled and gives both handlers the same
 * SchemeSources as user data. Page requests look their path up among the embedded assets; an HTML
 * page is rewritten under the content policy and gets its header. File requests open a preview
 * below the preview folder and stream either the whole file or one byte range. Both reject hosts
 * other than localhost, and every path finishes its request once, with a response or an error.
 */
#include "desktop/shell/web_schemes.h"

#include <libsoup/soup.h>

#include "desktop/shell/content_policy.h"
#include "desktop/shell/content_type.h"
#include "desktop/shell/local_file.h"
#include "desktop/shell/local_file_stream.h"
#include "desktop/shell/permissions.h"
#include "desktop/shell/start_trace.h"

namespace spotra {
namespace {

// Answers `request` with `length` bytes of `stream` (the reference is taken over).
void finish_stream(WebKitURISchemeRequest* request, int status, GInputStream* stream, uint64_t length,
                   std::string_view content_type, SoupMessageHeaders* headers) {
  // The response keeps the stream alive, so the caller's reference is dropped right after the
  // response is created.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  if (headers != nullptr) webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish(WebKitURISchemeRequest* request, int status, std::string body, std::string_view content_type,
            SoupMessageHeaders* headers) {
  // The size is taken before the move. The string goes on the heap so that GBytes can point into
  // it without a copy and delete it once the stream lets go.
  const gsize size = body.size();
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), size, +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish_stream(request, status, stream, size, content_type, headers);
}

void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

bool from_localhost(WebKitURISchemeRequest* request) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) return false;
  const char* host = g_uri_get_host(uri);
  const bool ok = host != nullptr && std::string_view(host) == "localhost" && g_uri_get_port(uri) == -1;
  g_uri_unref(uri);
  return ok;
}

// The URL's path as written (still percent-encoded).
std::string encoded_path(WebKitURISchemeRequest* request) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) return "";
  std::string path = g_uri_get_path(uri);
  g_uri_unref(uri);
  return path;
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const auto* sources = static_cast<const SchemeSources*>(data);
  if (!from_localhost(request)) return fail(request, G_IO_ERROR_NOT_FOUND, "unknown host");
  std::optional<FoundAsset> asset = sources->assets->find(encoded_path(request));
  if (!asset) return fail(request, G_IO_ERROR_NOT_FOUND, "no page");
  if (start_trace_enabled()) trace_phase(("served " + asset->path).c_str());
  const std::string_view type = content_type_for(asset->path);
  // Only HTML passes through the content policy; every other type is sent as stored, with no extra
  // headers.
  if (type != "text/html") return finish(request, 200, std::move(asset->bytes), type, nullptr);

  // The policy gets the hashes of all scripts and of this page's inline scripts, plus the nonce
  // generator. It returns the rewritten HTML and the header value that goes with it.
  PolicedPage page = apply_content_policy(sources->policy, std::move(asset->bytes), sources->assets->script_hashes(),
                                          sources->assets->inline_script_hashes(asset->path), random_nonce);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", page.header.c_str());
  finish(request, 200, std::move(page.html), type, headers);
}

void serve_local_file(WebKitURISchemeRequest* request, gpointer data) {
  const auto* sources = static_cast<const SchemeSources*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A request with no method is let through; any method other than GET is refused.
  if (method != nullptr && std::string_view(method) != "GET") {
    return fail(request, G_IO_ERROR_PERMISSION_DENIED, "read-only");
  }
  if (!from_localhost(request)) return fail(request, G_IO_ERROR_NOT_FOUND, "unknown host");
  Result<LocalFile> file = open_local_file(encoded_path(request), sources->preview_folder);
  if (!file.ok()) {
    // A not-found status becomes NOT_FOUND; every other failure to open becomes PERMISSION_DENIED.
    const GIOErrorEnum code = file.status().is_not_found() ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_PERMISSION_DENIED;
    return fail(request, code, file.message());
  }
  // Everything below comes from the one descriptor: its size, and its bytes.
  const uint64_t size = file->size();
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(PAGE_ORIGIN).c_str());
  const std::string_view type = content_type_for(file->path().string());
  const char* range_header = nullptr;
  if (SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request)) {
    range_header = soup_message_headers_get_one(request_headers, "Range");
  }
  std::optional<ByteRange> range;
  if (range_header != nullptr) {
    Result<std::optional<ByteRange>> parsed = parse_byte_range(range_header, size);
    if (!parsed.ok()) {
      soup_message_headers_append(headers, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
      return finish(request, 416, "", type, headers);
    }
    // A parse that succeeds with no range leaves range empty, so the whole file goes out with
    // status 200.
    range = *parsed;
  }
  const uint64_t first = range ? range->first : 0;
  // The range is inclusive: bytes 100-199 of a 1000-byte file give first 100, length 100,
  // Content-Range "bytes 100-199/1000" and status 206.
  const uint64_t length = range ? range->last - range->first + 1 : size;
  if (range) {
    soup_message_headers_append(
        headers, "Content-Range",
        ("bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" + std::to_string(size))
            .c_str());
  }
  // The bytes are read from the descriptor as the view takes them, off the main loop.
  finish_stream(request, range ? 206 : 200, local_file_stream(std::move(*file), first, length), length, type, headers);
}

}  // namespace

void register_web_schemes(WebKitWebContext* context, const SchemeSources* sources) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"spotra", "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  // No destroy function is given, so the context never frees sources; the caller keeps them alive.
  webkit_web_context_register_uri_scheme(context, "spotra", serve_page, const_cast<SchemeSources*>(sources), nullptr);
  webkit_web_context_register_uri_scheme(context, "asset", serve_local_file, const_cast<SchemeSources*>(sources),
                                         nullptr);
}

}  // namespace spotra
