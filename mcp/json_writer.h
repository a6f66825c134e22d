// Compact JSON text of the MCP server's answers: no whitespace, object keys in byte order (the
// order nlohmann::json keeps them in), non-ASCII text as raw UTF-8, only the characters JSON
// requires escaped, and numbers in the form they are held: unsigned and signed integers as
// decimal digits, doubles as the shortest text that reads back to the same double ("100.0",
// "0.00001", "1e+16", "1e-6"), non-finite doubles as null.
//
// Thread safety: pure functions; call them from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace spotra::mcp {

// Appends the compact text of `value` to `out`. REQUIRES: every string is valid UTF-8.
void append_compact_json(std::string& out, const nlohmann::json& value);

// The compact text of `value`.
std::string to_compact_json(const nlohmann::json& value);

// Appends the text of one double as the writer gives it.
void append_json_double(std::string& out, double value);

}  // namespace spotra::mcp
