// Placeholder: Claude Desktop registration is not built yet; every command fails with a clear text.
#include "desktop/mcp_setup.h"

namespace spotra {

Result<std::string> mcp_info(const AppHandle&) { return Status::error("MCP setup is not available yet"); }
Result<std::string> mcp_add_claude(const AppHandle&) { return Status::error("MCP setup is not available yet"); }
Result<std::string> mcp_remove_claude(const AppHandle&) { return Status::error("MCP setup is not available yet"); }

}  // namespace spotra
