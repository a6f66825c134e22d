// Reading a page command's argument object: each reader takes one key and answers its value, or
// the failure "invalid args `{key}` for command `{name}`: {reason}" that the page shows unchanged.
//
// Uses: common/, desktop/user_files/ (the settings record).
// Thread safety: an ArgReader reads one argument object on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "desktop/user_files/settings_file.h"

namespace spotra {

// Reads the keys of one command's argument object; every failure names the command and the key.
// REQUIRES: `command` and `args` outlive the reader.
class ArgReader {
 public:
  ArgReader(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  // A number (as a float).
  Result<float> number(const char* key) const;
  // A string.
  Result<std::string> text(const char* key) const;
  // A string, or nothing when the key is missing or null.
  Result<std::optional<std::string>> optional_text(const char* key) const;
  // A text that becomes a file-system path: a NUL in it would cut the path short, so it is refused
  // ("a path must not contain a NUL character").
  Result<std::string> path(const char* key) const;
  Result<std::optional<std::string>> optional_path(const char* key) const;
  Result<std::vector<std::string>> path_list(const char* key) const;
  Result<bool> boolean(const char* key) const;
  // A list of non-negative integers.
  Result<std::vector<uint64_t>> index_list(const char* key) const;
  // A list of strings.
  Result<std::vector<std::string>> text_list(const char* key) const;
  // A settings object {"gpu": string or null}.
  Result<Settings> settings_record(const char* key) const;

 private:
  const nlohmann::json* find(const char* key) const;
  Status fail(const char* key, const std::string& reason) const;
  Status missing(const char* key) const;
  Status wrong(const char* key, const nlohmann::json& found, const char* expected) const;
  Status nul_in_path(const char* key) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

}  // namespace spotra
