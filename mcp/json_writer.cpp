/*
 * Builds compact JSON text by appending to one caller-owned string. append_compact_json switches
 * on the stored type and recurses into arrays and objects. Strings go through append_string,
 * integers through to_chars, and doubles through append_json_double. That function reshapes the
 * shortest scientific form into plain decimals for exponents -5 to 15 and keeps exponent form
 * outside that range. to_compact_json only starts an empty string.
 */
#include "mcp/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace spotra::mcp {
namespace {

using nlohmann::json;

// Bytes needing no escape are copied in runs: start marks the first byte not yet copied, and each
// escape first flushes the run before it. Bytes of 0x80 and above count as unescaped, so UTF-8
// passes through raw.
void append_string(std::string& out, const std::string& s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    }
  }
  out.append(s, start, std::string::npos);
  out += '"';
}

template <typename Int>
void append_integer(std::string& out, Int v) {
  // 24 bytes is enough for any 64-bit integer: 20 digits unsigned, or a sign and 19 digits.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  // atoi reads the signed exponent that follows 'e', so "-06" gives -6.
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;  // significant digits without the point
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  // Worked cases. 123.456 is 1.23456e+02: the digits are "123456" and int_len is 3, giving
  // "123.456". 1e15 has the single digit "1" and int_len 16, so 15 zeros and ".0" follow. 1.5e-05
  // has exp10 -5, giving "0." then 4 zeros then "15".
  if (exp10 >= -5 && exp10 <= 15) {
    if (exp10 < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp10 - 1), '0');
      out += digits;
    } else {
      const size_t int_len = static_cast<size_t>(exp10) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len, std::string::npos);
      }
    }
    return;
  }
  // Outside the plain range the point is written only when there is more than one digit, and the
  // exponent has no leading zeros and a sign. So 1e-6 gives "1e-6" and 1e16 gives "1e+16".
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += exp10 < 0 ? "e-" : "e+";
  append_integer(out, std::abs(exp10));
}

void append_compact_json(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "null";
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_unsigned:
      append_integer(out, value.get<uint64_t>());
      return;
    case json::value_t::number_integer:
      append_integer(out, value.get<int64_t>());
      return;
    case json::value_t::number_float:
      append_json_double(out, value.get<double>());
      return;
    case json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& element : value) {
        if (!first) out += ',';
        first = false;
        append_compact_json(out, element);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      // Members are written in the order object_t holds them, not in insertion order.
      for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_string(out, key);
        out += ':';
        append_compact_json(out, member);
      }
      out += '}';
      return;
    }
    case json::value_t::binary:
      out += "null";  // never built by this program
      return;
  }
}

std::string to_compact_json(const json& value) {
  std::string out;
  append_compact_json(out, value);
  return out;
}

}  // namespace spotra::mcp
