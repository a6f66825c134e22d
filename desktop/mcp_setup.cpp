// Claude Desktop registration.
#include "desktop/mcp_setup.h"

#include <string_view>
#include <system_error>

#include "common/file_io.h"
#include "common/folders.h"
#include "common/json.h"

namespace spotra {
namespace {

constexpr char NO_APPDATA[] = "cannot resolve %APPDATA%";
constexpr char NOT_AN_OBJECT[] = "claude_desktop_config.json is not a JSON object; not touching it";
constexpr char SERVERS_NOT_AN_OBJECT[] = "the mcpServers entry in claude_desktop_config.json is not an object";
constexpr char CLAUDE_DOWNLOAD_PAGE[] = "https://claude.ai/download";

// True for empty text and for text of only spaces, tabs, carriage returns and line feeds.
// add_to_claude treats such a file like a missing one and starts from an empty object.
bool is_ascii_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

bool is_folder(const std::filesystem::path& path) {
  // The error_code overload makes a path that cannot be examined count as "not a folder" instead
  // of throwing.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The entry holds only a "command" key with the executable's path. add_to_claude replaces any
// earlier entry under the same name with it as a whole.
nlohmann::json server_entry(const std::filesystem::path& exe) { return {{"command", exe.string()}}; }

// Writes `value` as the whole configuration file: to the file a link points to, atomically, with
// the old file's permission bits set before any byte is written (the file may hold other servers'
// secrets).
Status write_config(const std::filesystem::path& path, const nlohmann::json& value) {
  std::filesystem::path target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    // If resolving the link fails, ec is set and the link's own path is written instead.
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (!ec) target = resolved;
  }
  return write_file_atomically(target, to_pretty_json(value), {.keep_mode = true});
}

}  // namespace

// The helper executable must be a regular file in the running program's own folder. Failing to
// find that folder, or the file there, yields nothing rather than an error.
std::optional<std::filesystem::path> sidecar_exe_path() {
  auto dir = executable_dir();
  if (!dir.ok()) return std::nullopt;
  std::filesystem::path exe = *dir / MCP_EXECUTABLE_NAME;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(exe, ec)) return std::nullopt;
  return exe;
}

std::optional<std::filesystem::path> claude_config_path(const AppServices& services) {
  // The file itself need not exist; only an unresolvable roaming folder gives nothing.
  auto roaming = roaming_dir(services.environment());
  if (!roaming.ok()) return std::nullopt;
  return *roaming / "Claude" / CLAUDE_CONFIG_FILE;
}

McpPaths resolve_mcp_paths(const AppServices& services) { return {sidecar_exe_path(), claude_config_path(services)}; }

// Any read or parse failure gives nothing, so callers cannot tell a missing file from a malformed
// one. A parsed value may be of any JSON type, not only an object.
std::optional<nlohmann::json> read_claude_config(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes.ok()) return std::nullopt;
  auto value = parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

std::string to_pretty_json(const nlohmann::json& value) { return dump_pretty(value); }

std::string mcp_info_json(const McpPaths& paths) {
  bool installed = false;
  bool configured = false;
  if (paths.config) {
    // "Installed" means only that the config file's folder exists; the file may still be absent.
    installed = paths.config->has_parent_path() && is_folder(paths.config->parent_path());
    if (auto config = read_claude_config(*paths.config)) {
      // When the top value is not an object, end() is used so the check below reads "not
      // configured".
      auto servers = config->is_object() ? config->find("mcpServers") : config->end();
      configured = servers != config->end() && servers->is_object() && servers->contains(MCP_SERVER_NAME);
    }
  }
  // ordered_json keeps the keys in insertion order: exe, claudeInstalled, claudeConfigured,
  // snippet.
  nlohmann::ordered_json info;
  info["exe"] = paths.sidecar ? nlohmann::ordered_json(paths.sidecar->string()) : nlohmann::ordered_json(nullptr);
  info["claudeInstalled"] = installed;
  info["claudeConfigured"] = configured;
  if (paths.sidecar) {
    nlohmann::json snippet = {{"mcpServers", {{MCP_SERVER_NAME, server_entry(*paths.sidecar)}}}};
    info["snippet"] = to_pretty_json(snippet);
  } else {
    info["snippet"] = nullptr;
  }
  return dump_compact(info);
}

Status add_to_claude(const McpPaths& paths) {
  if (!paths.sidecar) {
    return Status::not_found(std::string(MCP_EXECUTABLE_NAME) +
                             " was not found next to the app. Reinstalling fixes this.");
  }
  if (!paths.config) return Status::not_found(NO_APPDATA);
  const std::filesystem::path& path = *paths.config;
  if (!path.has_parent_path() || !is_folder(path.parent_path())) {
    return Status::not_found(std::string("Claude Desktop does not seem to be installed (no Claude folder in AppData). "
                                         "Install it from ") +
                             CLAUDE_DOWNLOAD_PAGE + ", or use the config snippet with another MCP client.");
  }

  // A missing or blank file thus becomes a new config holding only this program's entry.
  nlohmann::json config = nlohmann::json::object();
  auto bytes = read_file(path);
  if (!bytes.ok() && !bytes.status().is_not_found()) return bytes.status();  // unreadable: leave it alone
  if (bytes.ok()) {
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!is_ascii_blank(text)) {
      auto parsed = parse_json(text);
      // Unparsable text gets the same answer as a non-object, and nothing is written.
      if (!parsed.ok()) return Status::invalid_argument(NOT_AN_OBJECT);
      config = std::move(parsed).value();
    }
  }
  if (!config.is_object()) return Status::invalid_argument(NOT_AN_OBJECT);
  if (!config.contains("mcpServers")) config["mcpServers"] = nlohmann::json::object();
  nlohmann::json& servers = config["mcpServers"];
  if (!servers.is_object()) return Status::invalid_argument(SERVERS_NOT_AN_OBJECT);
  // Other servers' entries and other top-level keys stay as they were; the whole object is then
  // written back.
  servers[MCP_SERVER_NAME] = server_entry(*paths.sidecar);
  return write_config(path, config);
}

Status remove_from_claude(const McpPaths& paths) {
  if (!paths.config) return Status::not_found(NO_APPDATA);
  auto config = read_claude_config(*paths.config);
  // A missing, unreadable, unparsable or non-object file counts as success with no write.
  if (!config || !config->is_object()) return Status();
  auto servers = config->find("mcpServers");
  // An absent entry also succeeds without writing, so removing twice is not an error.
  if (servers == config->end() || !servers->is_object() || !servers->contains(MCP_SERVER_NAME)) return Status();
  servers->erase(MCP_SERVER_NAME);
  return write_config(*paths.config, *config);
}

Result<std::string> mcp_info(const AppHandle& app) { return mcp_info_json(resolve_mcp_paths(*app.services)); }

Result<std::string> mcp_add_claude(const AppHandle& app) {
  if (Status added = add_to_claude(resolve_mcp_paths(*app.services)); !added.ok()) return added;
  // Success is answered with the JSON text null.
  return std::string("null");
}

Result<std::string> mcp_remove_claude(const AppHandle& app) {
  if (Status removed = remove_from_claude(resolve_mcp_paths(*app.services)); !removed.ok()) return removed;
  return std::string("null");
}

}  // namespace spotra
