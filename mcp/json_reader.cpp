// A small recursive-descent JSON reader. nlohmann/json cannot report these fault texts and
// columns, so the reader is ours; the values it builds are nlohmann::json.
//
// Fault positions follow one rule: a fault found at a byte that was only looked at counts that
// byte (`fault_at_next`); a fault found after a byte was taken counts up to the byte taken
// (`fault_here`). At the end of the text both give the text's length.
#include "mcp/json_reader.h"
#include "common/utf8_text.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace spotra::mcp {
namespace {

using nlohmann::json;

constexpr const char* EOF_LIST = "EOF while parsing a list";
constexpr const char* EOF_OBJECT = "EOF while parsing an object";
constexpr const char* EOF_STRING = "EOF while parsing a string";
constexpr const char* EOF_VALUE = "EOF while parsing a value";
constexpr const char* EXPECTED_COLON = "expected `:`";
constexpr const char* EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
constexpr const char* EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
constexpr const char* EXPECTED_IDENT = "expected ident";
constexpr const char* EXPECTED_VALUE = "expected value";
constexpr const char* INVALID_ESCAPE = "invalid escape";
constexpr const char* INVALID_NUMBER = "invalid number";
constexpr const char* NUMBER_OUT_OF_RANGE = "number out of range";
constexpr const char* CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* KEY_MUST_BE_A_STRING = "key must be a string";
constexpr const char* LONE_LEADING_SURROGATE = "lone leading surrogate in hex escape";
constexpr const char* UNEXPECTED_END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr const char* TRAILING_COMMA = "trailing comma";
constexpr const char* TRAILING_CHARACTERS = "trailing characters";
constexpr const char* RECURSION_LIMIT = "recursion limit exceeded";

// Thrown inside this file only; parse_json_value turns it into a Status.
struct Fault {
  const char* description;
  size_t index;  // bytes before and including the faulty one
};

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  json read_document() {
    json value = read_value();
    if (skip_whitespace()) fault_at_next(TRAILING_CHARACTERS);
    return value;
  }

 private:
  [[noreturn]] void fault_here(const char* description) const { throw Fault{description, pos_}; }
  [[noreturn]] void fault_at_next(const char* description) const {
    throw Fault{description, std::min(s_.size(), pos_ + 1)};
  }

  bool at_end() const { return pos_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }
  // The next byte, or 0 at the end (0 can never start or continue a token).
  unsigned char peek_or_nul() const { return at_end() ? 0 : peek(); }

  // Skips whitespace; true when a byte follows.
  bool skip_whitespace() {
    while (!at_end()) {
      const unsigned char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
      ++pos_;
    }
    return false;
  }

  json read_value() {
    if (!skip_whitespace()) fault_at_next(EOF_VALUE);
    switch (peek()) {
      case 'n':
        ++pos_;
        read_ident("ull");
        return json(nullptr);
      case 't':
        ++pos_;
        read_ident("rue");
        return json(true);
      case 'f':
        ++pos_;
        read_ident("alse");
        return json(false);
      case '-':
        ++pos_;
        return read_number(false);
      case '"':
        ++pos_;
        return json(read_string());
      case '[':
        return read_array();
      case '{':
        return read_object();
      default:
        if (peek() >= '0' && peek() <= '9') return read_number(true);
        fault_at_next(EXPECTED_VALUE);
    }
  }

  void read_ident(const char* rest) {
    for (const char* p = rest; *p != '\0'; ++p) {
      if (at_end()) fault_here(EOF_VALUE);
      const char c = s_[pos_++];
      if (c != *p) fault_here(EXPECTED_IDENT);
    }
  }

  void enter() {
    if (++depth_ > JSON_MAX_DEPTH) fault_at_next(RECURSION_LIMIT);
  }

  json read_array() {
    enter();
    ++pos_;  // '['
    json array = json::array();
    bool first = true;
    for (;;) {
      if (!skip_whitespace()) fault_at_next(EOF_LIST);
      if (peek() == ']') break;
      if (first) {
        first = false;
      } else if (peek() == ',') {
        ++pos_;
        if (!skip_whitespace()) fault_at_next(EOF_VALUE);
        if (peek() == ']') fault_at_next(TRAILING_COMMA);
      } else {
        fault_at_next(EXPECTED_LIST_COMMA_OR_END);
      }
      array.push_back(read_value());
    }
    ++pos_;  // ']'
    --depth_;
    return array;
  }

  json read_object() {
    enter();
    ++pos_;  // '{'
    json object = json::object();
    bool first = true;
    for (;;) {
      if (!skip_whitespace()) fault_at_next(EOF_OBJECT);
      unsigned char c = peek();
      if (c == '}') break;
      if (c == ',' && !first) {
        ++pos_;
        if (!skip_whitespace()) fault_at_next(EOF_VALUE);
        c = peek();
      } else if (first) {
        first = false;
      } else {
        fault_at_next(EXPECTED_OBJECT_COMMA_OR_END);
      }
      if (c == '}') fault_at_next(TRAILING_COMMA);
      if (c != '"') fault_at_next(KEY_MUST_BE_A_STRING);
      ++pos_;
      std::string key = read_string();
      if (!skip_whitespace()) fault_at_next(EOF_OBJECT);
      if (peek() != ':') fault_at_next(EXPECTED_COLON);
      ++pos_;
      object[std::move(key)] = read_value();  // a repeated name keeps its last value
    }
    ++pos_;  // '}'
    --depth_;
    return object;
  }

  // The bytes from the current position up to the closing quote of the string there, or 0 when
  // the text ends first. Escapes only ever shrink, so this bounds the string's decoded length.
  size_t raw_string_length() const {
    for (size_t i = pos_; i < s_.size(); ++i) {
      if (s_[i] == '"') return i - pos_;
      if (s_[i] == '\\') ++i;  // the escaped byte cannot end the string
    }
    return 0;
  }

  // REQUIRES: the opening quote was taken.
  std::string read_string() {
    std::string out;
    // Room for the whole string at once: a string of many megabytes is never regrown (which would
    // hold its old and new storage together).
    out.reserve(raw_string_length());
    for (;;) {
      const size_t start = pos_;
      while (!at_end()) {
        const unsigned char c = peek();
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      out.append(s_.data() + start, pos_ - start);
      if (at_end()) fault_here(EOF_STRING);
      const unsigned char c = s_[pos_++];
      if (c == '"') return out;
      if (c < 0x20) fault_here(CONTROL_CHARACTER);
      read_escape(out);
    }
  }

  // REQUIRES: the backslash was taken.
  void read_escape(std::string& out) {
    if (at_end()) fault_here(EOF_STRING);
    const char c = s_[pos_++];
    switch (c) {
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case '/':
        out += '/';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'u':
        break;
      default:
        fault_here(INVALID_ESCAPE);
    }
    const uint32_t n1 = read_hex4();
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) fault_here(LONE_LEADING_SURROGATE);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      append_utf8(out, n1);
      return;
    }
    // A leading surrogate: a trailing one must follow as another \u escape.
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) fault_here(EOF_STRING);
      if (s_[pos_] != expected) fault_at_next(UNEXPECTED_END_OF_HEX_ESCAPE);
      ++pos_;
    }
    const uint32_t n2 = read_hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) fault_here(LONE_LEADING_SURROGATE);
    append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }

  uint32_t read_hex4() {
    if (s_.size() - pos_ < 4) {
      pos_ = s_.size();
      fault_here(EOF_STRING);
    }
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = hex_value(static_cast<unsigned char>(s_[pos_++]));
      if (v < 0) fault_here(INVALID_ESCAPE);
      n = (n << 4) | static_cast<uint32_t>(v);
    }
    return n;
  }

  // REQUIRES: a leading minus sign (positive == false) was taken.
  json read_number(bool positive) {
    const size_t start = positive ? pos_ : pos_ - 1;
    if (at_end()) fault_here(EOF_VALUE);
    const unsigned char first = s_[pos_++];
    uint64_t significand = 0;
    bool fits = true;      // the integer part fits in 64 bits so far
    bool all_zero = true;  // every digit so far is 0
    if (first == '0') {
      const unsigned char next = peek_or_nul();
      if (next >= '0' && next <= '9') fault_at_next(INVALID_NUMBER);
    } else if (first >= '1' && first <= '9') {
      significand = first - '0';
      all_zero = false;
      while (peek_or_nul() >= '0' && peek_or_nul() <= '9') {
        const uint64_t digit = peek() - '0';
        if (fits && significand > (UINT64_MAX - digit) / 10) fits = false;
        if (fits) significand = significand * 10 + digit;
        ++pos_;
      }
    } else {
      fault_here(INVALID_NUMBER);
    }

    bool is_float = !fits;
    if (peek_or_nul() == '.') {
      is_float = true;
      ++pos_;
      const size_t digits_start = pos_;
      while (peek_or_nul() >= '0' && peek_or_nul() <= '9') {
        if (peek() != '0') all_zero = false;
        ++pos_;
      }
      if (pos_ == digits_start) {
        if (at_end()) fault_at_next(EOF_VALUE);
        fault_at_next(INVALID_NUMBER);
      }
    }
    if (peek_or_nul() == 'e' || peek_or_nul() == 'E') {
      is_float = true;
      ++pos_;
      bool positive_exp = true;
      if (peek_or_nul() == '+') {
        ++pos_;
      } else if (peek_or_nul() == '-') {
        positive_exp = false;
        ++pos_;
      }
      if (at_end()) fault_here(EOF_VALUE);
      const unsigned char e0 = s_[pos_++];
      if (e0 < '0' || e0 > '9') fault_here(INVALID_NUMBER);
      int64_t exp = e0 - '0';
      while (peek_or_nul() >= '0' && peek_or_nul() <= '9') {
        ++pos_;
        exp = exp * 10 + (s_[pos_ - 1] - '0');
        if (exp > INT32_MAX) {
          // An exponent this large: infinite unless the value is zero or the exponent negative.
          if (!all_zero && positive_exp) fault_here(NUMBER_OUT_OF_RANGE);
          while (peek_or_nul() >= '0' && peek_or_nul() <= '9') ++pos_;
          return json(positive ? 0.0 : -0.0);
        }
      }
    }

    if (!is_float) {
      if (positive) return json(significand);
      if (significand == 0) return json(-0.0);
      if (significand <= static_cast<uint64_t>(INT64_MAX) + 1) {
        return json(static_cast<int64_t>(0 - significand));
      }
    }
    // Correctly rounded by the C library; the text is a valid C number by construction.
    const std::string text(s_.substr(start, pos_ - start));
    errno = 0;
    const double value = std::strtod(text.c_str(), nullptr);
    if (std::isinf(value)) fault_here(NUMBER_OUT_OF_RANGE);
    return json(value);
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<nlohmann::json> parse_json_value(std::string_view text) {
  try {
    return Reader(text).read_document();
  } catch (const Fault& f) {
    // Line and column of the fault's byte: lines are counted by line feeds before it.
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < f.index; ++i) {
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return Status::invalid_argument(std::string(f.description) + " at line " + std::to_string(line) + " column " +
                                    std::to_string(f.index - line_start));
  }
}

}  // namespace spotra::mcp
