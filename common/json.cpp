#include "common/json.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <set>
#include <vector>

namespace spotra {

double float_for_json(float v) {
  if (!std::isfinite(v)) return static_cast<double>(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf - 1, v);
  *r.ptr = '\0';
  // The double nearest to the float's shortest decimal; JSON's shortest double text for it is that
  // same decimal. from_chars, not strtod: the window toolkit sets the user's locale, whose decimal
  // separator may be a comma.
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

std::string float_text(float v, bool plain) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  if (!plain) {
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  }
  // The shortest digits in scientific form ("-1.2345e+20"), written out without the exponent.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') out.push_back('-'), i = 1;
  const size_t e = sci.find('e');
  std::string digits;
  for (size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  const int exponent = std::stoi(sci.substr(e + 1));
  // value = 0.digits * 10^(exponent + 1)
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

namespace {

// A number token with a fraction or an exponent, as the JSON library writes it, rewritten with the
// shortest digits that read back as the same double, in the library's own layout ("1.0", "0.0001",
// "1e-07", "3.4028235e+38"). The library's Grisu2 writer gives 16 or 17 digits for about one
// double in a thousand where fewer read back the same: "0.5003358999999999" for the double of
// 0.5003359, which is how the 32-bit float 0.5003359f arrives here (float_for_json).
void append_shortest_number(std::string& out, std::string_view token) {
  double d = 0;
  std::from_chars(token.data(), token.data() + token.size(), d);  // not strtod: locale-independent
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // "-d.ddde+XX"
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int k = static_cast<int>(digits.size());
  const int n = std::atoi(std::string(sci.substr(e + 1)).c_str()) + 1;  // digits before the point
  constexpr int MIN_EXP = -4, MAX_EXP = 15;                             // the library's limits
  if (k <= n && n <= MAX_EXP) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= MAX_EXP) {
    out.append(digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  } else if (MIN_EXP < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    const int x = n - 1;
    out += x < 0 ? '-' : '+';
    if (std::abs(x) < 10) out += '0';
    out += std::to_string(std::abs(x));
  }
}

// `text` (JSON as the library wrote it) with every non-integer number written shortest.
std::string with_shortest_numbers(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {  // a string, copied whole
      size_t j = i + 1;
      while (j < text.size()) {
        j = text.find_first_of("\"\\", j);
        if (j == std::string::npos) j = text.size();
        if (j < text.size() && text[j] == '\\') {
          j += 2;
          continue;
        }
        break;
      }
      j = std::min(j + 1, text.size());
      out.append(text, i, j - i);
      i = j;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i;
      bool fraction = false;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '-' ||
                                 text[j] == '+' || text[j] == '.' || text[j] == 'e' || text[j] == 'E')) {
        fraction = fraction || text[j] == '.' || text[j] == 'e' || text[j] == 'E';
        ++j;
      }
      if (fraction) {
        append_shortest_number(out, std::string_view(text).substr(i, j - i));
      } else {
        out.append(text, i, j - i);
      }
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

template <typename Json>
std::string dump_with(const Json& value, int indent) {
  try {
    return with_shortest_numbers(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& e) {
    // Only allocation failures remain possible here.
    return "null";
  }
}

// The parser's message without nlohmann's "[json.exception.parse_error.101] parse error at ..: "
// prefix noise kept short: "syntax error while parsing value - ...".
std::string parse_error_text(const std::exception& e) {
  std::string msg = e.what();
  if (msg.rfind("[json.exception.", 0) == 0) {
    size_t close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  return msg;
}

template <typename Json>
Result<Json> parse_with(std::string_view text, const JsonParseOptions& options) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    if (!options.allow_bom) {
      return Status::invalid_argument("syntax error while parsing value - byte-order mark");
    }
    text.remove_prefix(3);
  }
  std::string duplicate;
  try {
    if (!options.reject_duplicate_keys) return Json::parse(text.begin(), text.end());
    // Track the keys of every open object; a repeated key stops the parse.
    std::vector<std::set<std::string>> keys;
    typename Json::parser_callback_t cb = [&](int /*depth*/, nlohmann::json::parse_event_t event, Json& parsed) {
      using E = nlohmann::json::parse_event_t;
      if (event == E::object_start) {
        keys.emplace_back();
      } else if (event == E::object_end) {
        if (!keys.empty()) keys.pop_back();
      } else if (event == E::key && !keys.empty()) {
        const auto& k = parsed.template get_ref<const std::string&>();
        if (!keys.back().insert(k).second && duplicate.empty()) duplicate = k;
      }
      return true;
    };
    Json value = Json::parse(text.begin(), text.end(), cb);
    if (!duplicate.empty()) {
      return Status::invalid_argument("duplicate key \"" + duplicate + "\"");
    }
    return value;
  } catch (const std::exception& e) {
    return Status::invalid_argument(parse_error_text(e));
  }
}

}  // namespace

std::string dump_compact(const nlohmann::json& value) { return dump_with(value, -1); }
std::string dump_compact(const nlohmann::ordered_json& value) { return dump_with(value, -1); }
std::string dump_pretty(const nlohmann::json& value) { return dump_with(value, 2); }
std::string dump_pretty(const nlohmann::ordered_json& value) { return dump_with(value, 2); }

Result<nlohmann::json> parse_json(std::string_view text, const JsonParseOptions& options) {
  return parse_with<nlohmann::json>(text, options);
}
Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text, const JsonParseOptions& options) {
  return parse_with<nlohmann::ordered_json>(text, options);
}

namespace {

template <typename To, typename From>
To convert(const From& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      To out = To::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = convert<To>(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      To out = To::array();
      for (const auto& e : v) out.push_back(convert<To>(e));
      return out;
    }
    case nlohmann::json::value_t::string:
      return To(v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return To(v.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return To(v.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return To(v.template get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return To(v.template get<double>());
    case nlohmann::json::value_t::binary:
      return To::binary(v.get_binary());
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    default:
      return To(nullptr);
  }
}

}  // namespace

nlohmann::json to_sorted_json(const nlohmann::ordered_json& value) { return convert<nlohmann::json>(value); }
nlohmann::ordered_json to_ordered_json(const nlohmann::json& value) { return convert<nlohmann::ordered_json>(value); }

const nlohmann::json* json_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace spotra
