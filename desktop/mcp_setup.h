// The registration of the MCP server in Claude Desktop's configuration: the bodies of the page
// commands mcp_info, mcp_add_claude and mcp_remove_claude. Each answers JSON text or fails with
// the text the page shows.
//
// Thread safety: main thread (the files it edits are not locked).
#pragma once

#include <string>

#include "common/result.h"
#include "desktop/app_services.h"

namespace spotra {

Result<std::string> mcp_info(const AppHandle& app);
Result<std::string> mcp_add_claude(const AppHandle& app);
Result<std::string> mcp_remove_claude(const AppHandle& app);

}  // namespace spotra
