// The MCP server record: the tool catalogue, the server's identity and the tool handler that the
// message loop calls for every `tools/call` of a defined tool.
//
// Thread safety: the record and its handler are used by the server's one thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace spotra::mcp {

inline constexpr std::string_view SERVER_INSTRUCTIONS =
    "Korvane Spotra locates objects in images from a plain-words description and can cut them out with "
    "transparent backgrounds (SAM3), locally on this machine. Nothing is uploaded. Pass absolute file paths. "
    "The first call loads the models and can take a few seconds.";

// One tool as `tools/list` shows it.
struct ToolDef {
  std::string name;
  std::string description;
  nlohmann::json input_schema;  // an object
};

// What one tool call answers: the text, and whether it reports a failure.
struct ToolResult {
  bool is_error = false;
  std::string text;
};

// The tool handler: called once per `tools/call` that names a defined tool, one call at a time.
// It keeps its own state between calls. Every failure comes back as a ToolResult with is_error.
class ToolCallHandler {
 public:
  virtual ~ToolCallHandler() = default;
  // `arguments` is the request's "arguments" member of any JSON kind (an empty object when the
  // request had none); read only.
  virtual ToolResult handle_tool_call(std::string_view tool_name, const nlohmann::json& arguments) = 0;
};

struct McpServer {
  std::vector<ToolDef> tools;  // find_objects, then cut_out_object
  std::string name;
  std::string version;
  std::string instructions;
  std::unique_ptr<ToolCallHandler> handler;
};

// The two tool definitions, find_objects first, each schema built afresh.
std::vector<ToolDef> tool_catalogue();

// The record `main` hands to the loop: the catalogue, the identity texts and `handler`.
McpServer make_server(std::unique_ptr<ToolCallHandler> handler);

}  // namespace spotra::mcp
