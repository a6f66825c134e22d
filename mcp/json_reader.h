// The MCP server's JSON reader: reads exactly one JSON value from one input line into the
// project's JSON value type (nlohmann::json, whose objects keep their keys sorted bytewise).
//
// It is strict where the wire needs it: only space, tab, CR and LF are whitespace; nesting is
// limited to 127 levels; a member named twice keeps its last value; integers are kept as unsigned
// (non-negative) or signed (negative) 64-bit values when they fit, every other number as a double;
// a number beyond the double range is refused. A fault is reported as
// "{description} at line {line} column {column}", the column counting bytes up to and including
// the byte where the fault was found (the line's length when the text ends too early).
//
// Thread safety: a pure function; call it from any thread.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace spotra::mcp {

inline constexpr int JSON_MAX_DEPTH = 127;  // arrays and objects nested deeper are refused

// Parses `text` as one JSON value. The text must be valid UTF-8 (the line reader guarantees it).
// On failure the Status (invalid argument) carries the fault text, e.g.
// "expected value at line 1 column 1".
Result<nlohmann::json> parse_json_value(std::string_view text);

}  // namespace spotra::mcp
