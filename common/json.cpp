#include "common/json.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <charconv>
#include <cstdlib>
#include <new>
#include <string>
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
std::string dump_compact_with(const Json& value) {
  try {
    return with_shortest_numbers(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& e) {
    // Only allocation failures remain possible here.
    return "null";
  }
}

std::string nesting_limit_text() { return "JSON nested deeper than " + std::to_string(JSON_MAX_NESTING) + " levels"; }

std::string nesting_error(size_t offset) { return nesting_limit_text() + " at offset " + std::to_string(offset); }

// Writes the pretty form in the JSON library's own layout, member by member, into a buffer that is
// handed on whenever it holds FLUSH_AT bytes. Scalars are written by the library.
template <typename Json>
class PrettyWriter {
 public:
  explicit PrettyWriter(const JsonTextWriter& write) : write_(write) {}

  Status run(const Json& value) {
    write_value(value, 0);
    if (failure_.ok() && !buffer_.empty()) failure_ = write_(buffer_);
    return failure_;
  }

 private:
  static constexpr size_t FLUSH_AT = 64 * 1024;

  void write_value(const Json& value, int depth) {
    if (!value.is_structured()) return write_scalar(value);
    if (depth >= JSON_MAX_NESTING) {  // the value would be one level too many
      failure_ = Status::invalid_argument(nesting_limit_text());
      return;
    }
    const bool object = value.is_object();
    if (value.empty()) {
      buffer_ += object ? "{}" : "[]";
      return;
    }
    const size_t indent = 2 * static_cast<size_t>(depth);
    buffer_ += object ? "{\n" : "[\n";
    for (auto it = value.begin(); it != value.end() && failure_.ok(); ++it) {
      if (it != value.begin()) buffer_ += ",\n";
      buffer_.append(indent + 2, ' ');
      if (object) {
        write_scalar(Json(it.key()));
        buffer_ += ": ";
      }
      write_value(*it, depth + 1);
      if (buffer_.size() >= FLUSH_AT && failure_.ok()) {
        failure_ = write_(buffer_);
        buffer_.clear();
      }
    }
    buffer_ += '\n';
    buffer_.append(indent, ' ');
    buffer_ += object ? '}' : ']';
  }

  void write_scalar(const Json& value) {
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    buffer_ += value.is_number_float() ? with_shortest_numbers(text) : text;
  }

  const JsonTextWriter& write_;
  std::string buffer_;
  Status failure_;
};

template <typename Json>
Status write_pretty_with(const Json& value, const JsonTextWriter& write) {
  try {
    return PrettyWriter<Json>(write).run(value);
  } catch (const std::bad_alloc&) {
    return Status::error("out of memory");
  } catch (const std::exception& e) {
    return Status::error(e.what());
  }
}

template <typename Json>
std::string dump_pretty_with(const Json& value) {
  // write_pretty_with catches what the appends throw; the text is handed back by moving it.
  std::string text;
  Status written = write_pretty_with(value, [&text](std::string_view piece) {
    text += piece;
    return Status();
  });
  if (!written.ok()) return "null";
  return text;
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

// Takes `value` apart from its deepest, last members up, so that the library frees only values
// that hold nothing: its own destructor first gathers all members into a new array, which needs
// memory exactly when it has run out. `path` holds the open containers, so the walk itself needs
// none.
template <typename Json>
void release_with(Json& value) noexcept {
  std::array<Json*, JSON_MAX_NESTING + 1> path{};
  size_t depth = 0;
  path[0] = &value;
  for (;;) {
    Json& top = *path[depth];
    Json* last = nullptr;
    if (top.is_array() && !top.empty()) {
      last = &top.template get_ref<typename Json::array_t&>().back();
    } else if (top.is_object() && !top.empty()) {
      last = &std::prev(top.template get_ref<typename Json::object_t&>().end())->second;
    }
    if (last == nullptr) {  // `top` holds nothing now: its parent drops it next
      if (depth == 0) break;
      --depth;
      continue;
    }
    if (last->is_structured() && !last->empty() && depth + 1 < path.size()) {
      path[++depth] = last;
      continue;
    }
    if (top.is_array()) {
      top.template get_ref<typename Json::array_t&>().pop_back();
    } else {
      auto& members = top.template get_ref<typename Json::object_t&>();
      members.erase(std::prev(members.end()));
    }
  }
  value = nullptr;
}

// Builds the value of one parse as the library's own builder does (the last of a repeated key
// wins, unless repeats are refused), but keeps the value it has built so far when the parse fails,
// to be released without allocating. The nesting is known to be at most JSON_MAX_NESTING.
template <typename Json>
class ValueBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  explicit ValueBuilder(bool reject_duplicate_keys) : reject_duplicate_keys_(reject_duplicate_keys) {
    open_.reserve(JSON_MAX_NESTING + 1);
  }

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool v) { return place(Json(v)); }
  bool number_integer(number_integer_t v) { return place(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return place(Json(v)); }
  bool number_float(number_float_t v, const string_t& /*text*/) { return place(Json(v)); }
  bool string(string_t& v) { return place(Json(std::move(v))); }
  bool binary(binary_t& v) { return place(Json::binary(std::move(v))); }
  bool start_object(std::size_t /*size*/) { return open(Json::object()); }
  bool start_array(std::size_t /*size*/) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& key) {
    Json& object = *open_.back();
    if (reject_duplicate_keys_ && object.contains(key)) {
      error_ = "duplicate key \"" + key + "\"";
      return false;
    }
    slot_ = &object[std::move(key)];
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::json::exception& e) {
    error_ = parse_error_text(e);
    return false;
  }

  Json& value() { return root_; }
  const std::string& error() const { return error_; }

 private:
  Json* add(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool place(Json&& value) {
    add(std::move(value));
    return true;
  }
  bool open(Json&& container) {
    open_.push_back(add(std::move(container)));  // within the reserved room: nests at most that deep
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  const bool reject_duplicate_keys_;
  Json root_;
  std::vector<Json*> open_;  // the arrays and objects not yet closed, outermost first
  Json* slot_ = nullptr;     // the member of the innermost object that the next value fills
  std::string error_;
};

template <typename Json>
Result<Json> parse_with(std::string_view text, const JsonParseOptions& options) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    if (!options.allow_bom) {
      return Status::invalid_argument("syntax error while parsing value - byte-order mark");
    }
    text.remove_prefix(3);
  }
  if (Status checked = check_json_text(text); !checked.ok()) return checked;
  // Outside the try: on a failure it must still hold the part built so far, to be released.
  ValueBuilder<Json> builder(options.reject_duplicate_keys);
  try {
    if (Json::sax_parse(text.begin(), text.end(), &builder)) return std::move(builder.value());
    release_with(builder.value());
    return Status::invalid_argument(builder.error());
  } catch (const std::bad_alloc&) {
    release_with(builder.value());
    return Status::error("out of memory");
  }
}

}  // namespace

Status check_json_text(std::string_view text) {
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Status::invalid_argument("NUL byte at offset " + std::to_string(nul));
  }
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is, neither ends the string nor nests
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > JSON_MAX_NESTING) return Status::invalid_argument(nesting_error(i));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;  // an unbalanced one is the parser's to report
    }
  }
  return Status();
}

std::string dump_compact(const nlohmann::json& value) { return dump_compact_with(value); }
std::string dump_compact(const nlohmann::ordered_json& value) { return dump_compact_with(value); }
std::string dump_pretty(const nlohmann::json& value) { return dump_pretty_with(value); }
std::string dump_pretty(const nlohmann::ordered_json& value) { return dump_pretty_with(value); }

Status write_pretty_json(const nlohmann::json& value, const JsonTextWriter& write) {
  return write_pretty_with(value, write);
}

void release_json(nlohmann::json& value) noexcept { release_with(value); }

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
