// The registration of the MCP server in Claude Desktop's configuration: the bodies of the page
// commands mcp_info, mcp_add_claude and mcp_remove_claude. Each answers JSON text or fails with
// the text the page shows.
//
// The MCP server is the program MCP_EXECUTABLE_NAME next to the desktop program. Claude Desktop's
// configuration is claude_desktop_config.json in the folder "Claude" of the roaming folder
// (APPDATA, see common/folders.h); the entry is mcpServers["korvane-spotra"] = {"command": path}.
// A rewrite keeps every other member as the same JSON value, writes all keys sorted and
// pretty-printed, and replaces the file atomically (a new file in the same folder, then a rename;
// the old file's permission bits are kept, a link is followed). A leading UTF-8 byte-order mark is
// read past, and a file that had one keeps it when rewritten: the editor that wrote it reads the
// file back as UTF-8 without guessing. A file that is not a JSON object is
// never rewritten; nor is one nested deeper than JSON_MAX_NESTING (common/json.h) or with anything
// after its value, a NUL byte included. A failure while reading, building or writing leaves the
// file as it was and is reported. Memory: the file's bytes and its parsed value (a few tens of
// bytes per byte of it); the new text goes to the disk as it is made.
//
// Thread safety: main thread (the files it edits are not locked); the functions keep no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/app_identity.h"
#include "common/result.h"
#include "desktop/host/app_services.h"

namespace spotra {

inline constexpr char CLAUDE_CONFIG_FILE[] = "claude_desktop_config.json";

// Where the registration looks. The AppHandle forms of the commands resolve them anew on every
// call (sidecar_exe_path, claude_config_path); tests give their own.
struct McpPaths {
  std::optional<std::filesystem::path> sidecar;  // the MCP server program, when it exists
  std::optional<std::filesystem::path> config;   // Claude Desktop's configuration file
};

// The MCP server program next to the running executable, when that is an existing regular file
// (a link counts by what it points to). Nothing when the executable's path cannot be read.
std::optional<std::filesystem::path> sidecar_exe_path();

// The roaming folder, then "Claude", then claude_desktop_config.json; nothing when the roaming
// folder cannot be resolved. Nothing is tested.
std::optional<std::filesystem::path> claude_config_path(const AppServices& services);

// Both of the above.
McpPaths resolve_mcp_paths(const AppServices& services);

// The configuration file's JSON value; nothing when it is absent, unreadable, not UTF-8 or not
// JSON.
std::optional<nlohmann::json> read_claude_config(const std::filesystem::path& path);

// Pretty JSON with a two-space indent, every object's keys in ascending byte order, no line feed at
// the end.
std::string to_pretty_json(const nlohmann::json& value);

// The McpInfo record {exe, claudeInstalled, claudeConfigured, snippet} as compact JSON. Never fails.
std::string mcp_info_json(const McpPaths& paths);

// Registers the entry; fails with the text the page shows, writing nothing.
Status add_to_claude(const McpPaths& paths);

// Removes the entry when the file holds it; succeeds without writing when there is nothing to
// remove or the file is not a JSON object (absent, unreadable, not JSON). Fails with "cannot
// resolve %APPDATA%", the write's file-system error, or an out-of-memory text.
Status remove_from_claude(const McpPaths& paths);

// The page commands: the above with resolve_mcp_paths; mcp_add_claude and mcp_remove_claude
// answer null.
Result<std::string> mcp_info(const AppHandle& app);
Result<std::string> mcp_add_claude(const AppHandle& app);
Result<std::string> mcp_remove_claude(const AppHandle& app);

}  // namespace spotra
