// Prints the page contract's tables as the program holds them, for the page's tests to hold the
// page's lists and the fake back-end's against: one JSON object
//   {"commands": [...], "events": [...], "granted": [...], "refused": [...]}
// with the command table's names, the event names, and the shell services granted to and refused
// to the page, each in table order. Usage: spotra_contract_tables (no arguments).
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/backend/page_commands.h"
#include "desktop/contract/page_protocol.h"
#include "desktop/shell/permissions.h"

namespace {

nlohmann::json names(std::span<const std::string_view> list) {
  nlohmann::json out = nlohmann::json::array();
  for (std::string_view name : list) out.push_back(std::string(name));
  return out;
}

}  // namespace

int main() {
  nlohmann::ordered_json tables;
  nlohmann::json commands = nlohmann::json::array();
  for (const spotra::PageCommand& command : spotra::PAGE_COMMANDS) commands.push_back(std::string(command.name));
  tables["commands"] = commands;
  tables["events"] = names(spotra::PAGE_EVENTS);
  tables["granted"] = names(spotra::granted_services());
  tables["refused"] = names(spotra::refused_services());
  const std::string text = tables.dump() + "\n";
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
