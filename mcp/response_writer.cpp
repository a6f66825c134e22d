#include "mcp/response_writer.h"

#include <unistd.h>

#include <cerrno>

#include "mcp/json_writer.h"

namespace spotra::mcp {
namespace {

using nlohmann::json;

void send(LineSink& out, const json& response) {
  std::string line;
  append_compact_json(line, response);
  line += '\n';
  out.write_line(line);
}

}  // namespace

void FdLineSink::write_line(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // closed pipe or no output: the answer is lost
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void send_result(LineSink& out, json id, json result) {
  json response = json::object();
  response["id"] = std::move(id);
  response["jsonrpc"] = "2.0";
  response["result"] = std::move(result);
  send(out, response);
}

void send_error(LineSink& out, json id, int64_t code, std::string_view message) {
  json error = json::object();
  error["code"] = code;
  error["message"] = std::string(message);
  json response = json::object();
  response["error"] = std::move(error);
  response["id"] = std::move(id);
  response["jsonrpc"] = "2.0";
  send(out, response);
}

}  // namespace spotra::mcp
