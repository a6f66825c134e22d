#include "mcp/mcp_loop.h"

#include <exception>
#include <string>
#include <utility>

#include "common/json.h"
#include "common/utf8_text.h"
#include "mcp/json_reader.h"

namespace spotra::mcp {
namespace {

using nlohmann::json;

json initialize_result(const McpServer& server, const json& params) {
  const json* requested = json_member(params, "protocolVersion");
  json result = json::object();
  result["protocolVersion"] =
      requested != nullptr && requested->is_string() ? *requested : json(std::string(DEFAULT_PROTOCOL_VERSION));
  result["capabilities"] = json::object({{"tools", json::object({{"listChanged", false}})}});
  result["serverInfo"] = json::object({{"name", server.name}, {"version", server.version}});
  result["instructions"] = server.instructions;
  return result;
}

json tools_list_result(const McpServer& server) {
  json tools = json::array();
  for (const ToolDef& def : server.tools) {
    json entry = json::object();
    entry["name"] = def.name;
    entry["description"] = def.description;
    entry["inputSchema"] = def.input_schema;
    tools.push_back(std::move(entry));
  }
  return json::object({{"tools", std::move(tools)}});
}

void tools_call(McpServer& server, json id, const json& params, LineSink& out) {
  const json* name_member = json_member(params, "name");
  const std::string name = name_member != nullptr && name_member->is_string() ? name_member->get<std::string>() : "";
  bool defined = false;
  for (const ToolDef& def : server.tools) {
    if (def.name == name) {
      defined = true;
      break;
    }
  }
  if (!defined) {
    send_error(out, std::move(id), INVALID_PARAMS, "unknown tool: " + name);
    return;
  }
  // The handler reads the arguments where they are: an object text of many megabytes is not copied.
  const json* args_member = json_member(params, "arguments");
  const json no_arguments = json::object();
  const json& arguments = args_member != nullptr ? *args_member : no_arguments;
  ToolResult result;
  try {
    result = server.handler->handle_tool_call(name, arguments);
  } catch (const std::exception& e) {
    // The handler reports its own failures; this only keeps the server alive if one escapes.
    result = {true, std::string("internal error: ") + e.what()};
  } catch (...) {
    result = {true, "internal error"};
  }
  // The text can carry bytes from outside the protocol (a model folder named by the environment):
  // the answer line must stay UTF-8, so a bad sequence shows as U+FFFD.
  if (!is_valid_utf8(result.text)) result.text = to_valid_utf8(result.text);
  json content_item = json::object({{"type", "text"}, {"text", std::move(result.text)}});
  send_result(out, std::move(id),
              json::object({{"content", json::array({std::move(content_item)})}, {"isError", result.is_error}}));
}

// Handles one input line: writes at most one answer to `out`. The line is freed as soon as it is
// parsed, so that a long one is not held beside its own value while the request runs.
void handle_line(McpServer& server, std::string line, LineSink& out) {
  Result<json> parsed = parse_json_value(line);
  std::string().swap(line);
  if (!parsed.ok()) {
    send_error(out, nullptr, PARSE_ERROR, "parse error: " + parsed.message());
    return;
  }
  json& message = *parsed;
  const json* id = json_member(message, "id");
  if (id == nullptr || id->is_null()) return;  // a notification: neither run nor answered
  const json* method_member = json_member(message, "method");
  const std::string method =
      method_member != nullptr && method_member->is_string() ? method_member->get<std::string>() : "";
  json request_id = std::move(message["id"]);
  const json* params_member = json_member(message, "params");
  const json params = params_member != nullptr ? std::move(message["params"]) : json(nullptr);

  if (method == "initialize") {
    send_result(out, std::move(request_id), initialize_result(server, params));
  } else if (method == "ping") {
    send_result(out, std::move(request_id), json::object());
  } else if (method == "prompts/list") {
    send_result(out, std::move(request_id), json::object({{"prompts", json::array()}}));
  } else if (method == "resources/list") {
    send_result(out, std::move(request_id), json::object({{"resources", json::array()}}));
  } else if (method == "tools/list") {
    send_result(out, std::move(request_id), tools_list_result(server));
  } else if (method == "tools/call") {
    tools_call(server, std::move(request_id), params, out);
  } else {
    send_error(out, std::move(request_id), METHOD_NOT_FOUND, "method not found: " + method);
  }
}

}  // namespace

void run_mcp_loop(McpServer server, ByteSource& input, LineSink& output) {
  {
    LineReader reader(input);
    while (std::optional<std::string> line = reader.next_line()) handle_line(server, std::move(*line), output);
  }
  server.tools.clear();
  server.handler.reset();
}

}  // namespace spotra::mcp
