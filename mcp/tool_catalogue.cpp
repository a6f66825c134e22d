// The fixed tool catalogue. Objects are nlohmann::json, which keeps keys sorted, so the schemas
// are written "properties", "required", "type" whatever order they are built in.
#include "common/app_identity.h"
#include "mcp/mcp_server.h"

namespace spotra::mcp {
namespace {

using nlohmann::json;

// Shared by both tools, so the path and min_score properties read the same in each schema.
constexpr const char* PATH_DESCRIPTION = "Absolute path of the image (jpg, png, webp, bmp, tiff).";
constexpr const char* MIN_SCORE_DESCRIPTION = "Confidence cutoff 0-1. Default 0.5.";

// Each property holds a type and a description; extra keys such as items are added by the caller.
json property(const char* type, const char* description) {
  json p = json::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

// Every tool built here requires path and object, and all its other properties are optional.
json schema(json properties) {
  json s = json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  s["required"] = json::array({"path", "object"});
  return s;
}

// find_objects has no region or output_dir property.
ToolDef find_objects_def() {
  json props = json::object();
  props["path"] = property("string", PATH_DESCRIPTION);
  props["object"] = property("string", "What to find, in a few words.");
  props["min_score"] = property("number", MIN_SCORE_DESCRIPTION);
  return {"find_objects",
          "Find every instance of an object in an image from a short text description (e.g. 'person', 'red car', "
          "'street sign'). Returns each instance's confidence score and pixel bounding box. Nothing is written or "
          "uploaded.",
          schema(std::move(props))};
}

ToolDef cut_out_object_def() {
  // minItems and maxItems at 4 state in the schema the same length that read_tool_arguments
  // demands.
  json region = property("array",
                         "Optional region hint [center_x, center_y, width, height], normalized 0-1, to "
                         "disambiguate which instance is meant.");
  region["items"] = json::object({{"type", "number"}});
  region["minItems"] = 4;
  region["maxItems"] = 4;
  json props = json::object();
  props["path"] = property("string", PATH_DESCRIPTION);
  props["object"] = property("string", "What to cut out, in a few words.");
  props["region"] = std::move(region);
  props["output_dir"] = property("string", "Directory for the cutout PNGs. Default: next to the image.");
  props["min_score"] = property("number", MIN_SCORE_DESCRIPTION);
  return {"cut_out_object",
          "Cut an object out of an image from a short text description and save it as a cropped PNG with a "
          "transparent background. One file is written per found instance. Returns the output paths. The "
          "original file is never modified.",
          schema(std::move(props))};
}

}  // namespace

// Built afresh on each call, with find_objects first and cut_out_object second.
std::vector<ToolDef> tool_catalogue() {
  std::vector<ToolDef> tools;
  tools.push_back(find_objects_def());
  tools.push_back(cut_out_object_def());
  return tools;
}

// The server gets the catalogue plus the name, version and instructions from app_identity, and
// takes ownership of the handler.
McpServer make_server(std::unique_ptr<ToolCallHandler> handler) {
  return McpServer{tool_catalogue(), std::string(MCP_SERVER_NAME), std::string(MCP_SERVER_VERSION),
                   std::string(SERVER_INSTRUCTIONS), std::move(handler)};
}

}  // namespace spotra::mcp
