// Claude Desktop registration.
#include "desktop/user_files/mcp_setup.h"

#include <new>
#include <span>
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

// The UTF-8 byte-order mark that Windows editors put before the text.
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

bool is_ascii_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

nlohmann::json server_entry(const std::filesystem::path& exe) { return {{"command", exe.string()}}; }

constexpr char OUT_OF_MEMORY[] = "out of memory while editing claude_desktop_config.json; not touching it";

// Writes `value` as the whole configuration file: to the file a link points to, atomically, with
// the old file's permission bits set before any byte is written (the file may hold other servers'
// secrets). The text goes to the disk as it is made: it is never held whole. `bom`: the text
// starts with a UTF-8 byte-order mark, as the file did. Any failure leaves the old file as it was.
Status write_config(const std::filesystem::path& path, const nlohmann::json& value, bool bom) {
  std::filesystem::path target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (!ec) target = resolved;
  }
  const auto produce = [&value, bom](const ByteWriter& write) {
    const auto bytes = [](std::string_view text) {
      return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    if (bom) {
      if (Status s = write(bytes(UTF8_BOM)); !s.ok()) return s;
    }
    return write_pretty_json(value, [&](std::string_view text) { return write(bytes(text)); });
  };
  return write_file_atomically_with(target, produce, {.keep_mode = true});
}

// The configuration file as read: its value, and whether it began with a byte-order mark.
struct ConfigFile {
  nlohmann::json value;
  bool bom = false;
};

// The configuration file's value, read past a leading UTF-8 byte-order mark (editors on Windows
// write one; RFC 8259 lets a parser ignore it). NotFound when it is absent, the file system's error
// when it cannot be read, InvalidArgument when it is not one JSON value (parse_json: not UTF-8,
// nested past JSON_MAX_NESTING, a NUL byte or anything else after the value, a second mark), or
// "out of memory". A blank file is an empty object when `blank_is_empty`, else not JSON.
Result<ConfigFile> load_config(const std::filesystem::path& path, bool blank_is_empty) {
  auto bytes = read_file(path);
  if (!bytes.ok()) return bytes.status();
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  ConfigFile file;
  if (text.substr(0, UTF8_BOM.size()) == UTF8_BOM) {
    file.bom = true;
    text.remove_prefix(UTF8_BOM.size());
  }
  if (blank_is_empty && is_ascii_blank(text)) {
    file.value = nlohmann::json::object();
    return file;
  }
  Result<nlohmann::json> value = parse_json(text);
  if (!value.ok()) return value.status();
  file.value = std::move(value).value();
  return file;
}

}  // namespace

std::optional<std::filesystem::path> sidecar_exe_path() {
  auto dir = executable_dir();
  if (!dir.ok()) return std::nullopt;
  std::filesystem::path exe = *dir / MCP_EXECUTABLE_NAME;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(exe, ec)) return std::nullopt;
  return exe;
}

std::optional<std::filesystem::path> claude_config_path(const AppServices& services) {
  auto roaming = roaming_dir(services.environment());
  if (!roaming.ok()) return std::nullopt;
  return *roaming / "Claude" / CLAUDE_CONFIG_FILE;
}

McpPaths resolve_mcp_paths(const AppServices& services) { return {sidecar_exe_path(), claude_config_path(services)}; }

std::optional<nlohmann::json> read_claude_config(const std::filesystem::path& path) {
  try {
    auto file = load_config(path, /*blank_is_empty=*/false);
    if (!file.ok()) return std::nullopt;
    return std::move(file->value);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::string to_pretty_json(const nlohmann::json& value) { return dump_pretty(value); }

std::string mcp_info_json(const McpPaths& paths) {
  bool installed = false;
  bool configured = false;
  if (paths.config) {
    installed = paths.config->has_parent_path() && is_folder(paths.config->parent_path());
    if (auto config = read_claude_config(*paths.config)) {
      JsonRelease release(*config);
      auto servers = config->is_object() ? config->find("mcpServers") : config->end();
      configured = servers != config->end() && servers->is_object() && servers->contains(MCP_SERVER_NAME);
    }
  }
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

  try {
    auto loaded = load_config(path, /*blank_is_empty=*/true);
    if (!loaded.ok() && !loaded.status().is_not_found()) {
      // Refused, and the file stays as it is: not JSON, unreadable (the system's text), or too
      // big for the memory.
      const Status& failure = loaded.status();
      if (failure.is_invalid_argument()) return Status::invalid_argument(NOT_AN_OBJECT);
      if (failure.is_io_error()) return failure;
      return Status::error(OUT_OF_MEMORY);
    }
    nlohmann::json config = loaded.ok() ? std::move(loaded->value) : nlohmann::json::object();
    const bool bom = loaded.ok() && loaded->bom;
    JsonRelease release(config);  // freed without allocating, also when memory runs out below
    if (!config.is_object()) return Status::invalid_argument(NOT_AN_OBJECT);
    if (!config.contains("mcpServers")) config["mcpServers"] = nlohmann::json::object();
    nlohmann::json& servers = config["mcpServers"];
    if (!servers.is_object()) return Status::invalid_argument(SERVERS_NOT_AN_OBJECT);
    servers[MCP_SERVER_NAME] = server_entry(*paths.sidecar);
    return write_config(path, config, bom);
  } catch (const std::bad_alloc&) {
    return Status::error(OUT_OF_MEMORY);
  }
}

Status remove_from_claude(const McpPaths& paths) {
  if (!paths.config) return Status::not_found(NO_APPDATA);
  try {
    auto file = load_config(*paths.config, /*blank_is_empty=*/false);
    if (!file.ok()) {
      // Absent, unreadable or not JSON: nothing of ours can be in it. Out of memory is reported.
      const Status& failure = file.status();
      if (failure.is_not_found() || failure.is_io_error() || failure.is_invalid_argument()) return Status();
      return Status::error(OUT_OF_MEMORY);
    }
    nlohmann::json& config = file->value;
    JsonRelease release(config);
    if (!config.is_object()) return Status();
    auto servers = config.find("mcpServers");
    if (servers == config.end() || !servers->is_object() || !servers->contains(MCP_SERVER_NAME)) return Status();
    servers->erase(MCP_SERVER_NAME);
    return write_config(*paths.config, config, file->bom);
  } catch (const std::bad_alloc&) {
    return Status::error(OUT_OF_MEMORY);
  }
}

Result<std::string> mcp_info(const AppHandle& app) { return mcp_info_json(resolve_mcp_paths(*app.services)); }

Result<std::string> mcp_add_claude(const AppHandle& app) {
  if (Status added = add_to_claude(resolve_mcp_paths(*app.services)); !added.ok()) return added;
  return std::string("null");
}

Result<std::string> mcp_remove_claude(const AppHandle& app) {
  if (Status removed = remove_from_claude(resolve_mcp_paths(*app.services)); !removed.ok()) return removed;
  return std::string("null");
}

}  // namespace spotra
