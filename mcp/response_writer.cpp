/*
 * Builds JSON-RPC answer objects and hands each one to a LineSink as a single compact line.
 * FdLineSink sends the bytes to its descriptor through write_all and ignores the outcome.
 */
#include "mcp/response_writer.h"

#include <unistd.h>

#include <cerrno>

#include "common/write_all.h"
#include "mcp/json_writer.h"

namespace spotra::mcp {
namespace {

using nlohmann::json;

void send(LineSink& out, const json& response) {
  std::string line;
  // The line feed is added to the same buffer, so a sink receives the whole line in one write_line
  // call and never half a line.
  append_compact_json(line, response);
  line += '\n';
  out.write_line(line);
}

}  // namespace

void FdLineSink::write_line(std::string_view bytes) {
  (void)write_all(fd_, bytes);  // a closed pipe or no output: the answer is lost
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
