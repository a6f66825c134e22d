// JSON conventions over nlohmann/json.
//
//   Records (page payloads and other declared structures) are nlohmann::ordered_json: keys stay
//   in the order they were inserted, which is the declaration order.
//   Free objects are nlohmann::json: keys sorted bytewise.
//   Absent optional values are written as null, never left out (json_optional).
//   32-bit floats are written as the shortest decimal that reads back to the same float ("0.1",
//   not "0.10000000149011612"); non-finite floats as null (json_float).
//   Payloads are compact (dump_compact); files for people are pretty with a two-space indent and
//   no line feed after the last brace (dump_pretty). Only '"', '\\' and control characters are
//   escaped; invalid UTF-8 in a string never throws: it is written as U+FFFD.
//
// Example:
//   nlohmann::ordered_json r;            // record: keys in this order
//   r["id"] = 7; r["score"] = json_float(0.9f); r["error"] = nullptr;
//   dump_compact(r) == R"({"id":7,"score":0.9,"error":null})"
//
// Thread safety: all functions are thread-safe; json values are plain values.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace spotra {

// The double nearest to the shortest decimal text of `v`, so that JSON writes that text. Non-finite
// values come back unchanged (and JSON writes them as null).
double float_for_json(float v);

// `v` as a JSON number written with its shortest decimal text, or null when it is not finite.
template <typename Json = nlohmann::json>
Json json_float(float v) {
  if (!std::isfinite(v)) return Json(nullptr);
  return Json(float_for_json(v));
}

// An optional value as JSON: the value, or null when absent.
template <typename Json = nlohmann::json, typename T>
Json json_optional(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The shortest decimal text that reads back as the same 32-bit float. `plain` forbids exponents
// (1e-7f gives "0.0000001", 1e20f "100000000000000000000"); otherwise the shorter of the plain and
// exponent forms. Non-finite values give "inf", "-inf" and "NaN".
std::string float_text(float v, bool plain = true);

// The member `key` of `object`, or nullptr when `object` is not an object or has no such member.
// The pointer lives as long as `object` is not changed.
const nlohmann::json* json_member(const nlohmann::json& object, const char* key);

// Compact text: no spaces, no line breaks. Never throws.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);
// Pretty text: two-space indent, "key": value, no line feed at the end. Never throws.
std::string dump_pretty(const nlohmann::json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);

// Arrays and objects nested deeper than this are refused: far beyond any real file or message,
// and small enough that every reader and writer of a parsed value may recurse through it, and that
// the pretty text (two spaces per level on every line) stays within a few hundred bytes per byte
// read.
inline constexpr int JSON_MAX_NESTING = 256;

// The test parse_json makes before it builds anything, in one pass that allocates nothing: the
// text holds no NUL byte (the JSON reader would take one for the end of its input and drop the
// rest) and nests arrays and objects at most JSON_MAX_NESTING deep. Fails with InvalidArgument:
// "NUL byte at offset {}" or "JSON nested deeper than {} levels at offset {}".
Status check_json_text(std::string_view text);

// Takes one piece of JSON text; a failure stops the writing.
using JsonTextWriter = std::function<Status(std::string_view text)>;

// The pretty text of dump_pretty, handed to `write` in pieces of about 64 KiB, so that the whole
// text (which can be hundreds of times longer than the compact text of a deeply nested value) is
// never held. Gives the first failure of `write`, "JSON nested deeper than {} levels" for a value
// past JSON_MAX_NESTING, or "out of memory"; on failure part of the text may have been written.
// Never throws.
Status write_pretty_json(const nlohmann::json& value, const JsonTextWriter& write);

struct JsonParseOptions {
  // Accept (and skip) a UTF-8 byte-order mark at the start. Off: a BOM makes the parse fail.
  bool allow_bom = false;
  // Fail on an object that names a key twice (nlohmann otherwise keeps the last).
  bool reject_duplicate_keys = false;
};

// Parses one JSON value with only whitespace (space, tab, line feed, carriage return) around it.
// Invalid UTF-8 inside strings fails. Fails with InvalidArgument and the parser's own text, e.g.
// "syntax error while parsing value - invalid literal; last read: 'x'" or "duplicate key \"gpu\"",
// or check_json_text's text before anything is built; with "out of memory" (not InvalidArgument)
// when the value does not fit, having freed what was built without allocating. The value costs a
// few tens of bytes per byte of text at most; free a big one with release_json.
Result<nlohmann::json> parse_json(std::string_view text, const JsonParseOptions& options = {});
Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text, const JsonParseOptions& options = {});

// Frees `value` and leaves it null, without allocating. Dropping a big value in the ordinary way
// allocates (the JSON library first gathers all its members into a new array), and fails exactly
// when memory has run out, which ends the program. Values nested deeper than JSON_MAX_NESTING
// (which no parse gives) are freed that ordinary way below that depth.
void release_json(nlohmann::json& value) noexcept;

// Calls release_json on a value when it goes out of scope: declare it right after the value.
class JsonRelease {
 public:
  explicit JsonRelease(nlohmann::json& value) : value_(value) {}
  ~JsonRelease() { release_json(value_); }
  JsonRelease(const JsonRelease&) = delete;
  JsonRelease& operator=(const JsonRelease&) = delete;

 private:
  nlohmann::json& value_;
};

// Converts between the two object kinds, recursively (keys get sorted, or keep the sorted order).
nlohmann::json to_sorted_json(const nlohmann::ordered_json& value);
nlohmann::ordered_json to_ordered_json(const nlohmann::json& value);

}  // namespace spotra
