/*
 * Merges the shell's script and style sources into a policy string and fills the page's nonce
 * placeholders. The policy is parsed into directives in order, and script-src is looked up or
 * appended. That directive then gets 'self', one nonce per script placeholder, the global hashes
 * and the page's inline hashes. Style nonces go to style-src only when any were found, and the
 * directives are written back with "; " and single spaces, so runs of spaces collapse.
 */
#include "desktop/shell/content_policy.h"

#include <algorithm>
#include <cstdint>
#include <random>

#include "common/base64.h"

namespace spotra {
namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<std::string> split_spaces(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t end = i;
    while (end < text.size() && text[end] != ' ') ++end;
    if (end > i) out.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  size_t start = 0;
  // The <= makes the loop read the text after the last ';', or the whole policy when there is
  // none. An empty segment, as from ";;" or a trailing ';', yields no directive. For example "a b;
  // c" gives a with source b, then c with none.
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::vector<std::string> words = split_spaces(policy.substr(start, end - start));
    if (!words.empty()) {
      Directive d{words.front(), {}};
      d.sources.assign(words.begin() + 1, words.end());
      out.push_back(std::move(d));
    }
    start = end + 1;
  }
  return out;
}

std::string write_policy(const std::vector<Directive>& directives) {
  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) out += ' ' + s;
  }
  return out;
}

// Returns the first directive of that name, else appends an empty one at the end; that is why an
// added script-src follows the configured ones, and the append can invalidate references returned
// earlier.
Directive& directive(std::vector<Directive>& directives, std::string_view name) {
  for (Directive& d : directives) {
    if (d.name == name) return d;
  }
  directives.push_back(Directive{std::string(name), {}});
  return directives.back();
}

void add_source(Directive& d, const std::string& source) {
  // Duplicates are skipped, so a configured 'self' or a repeated hash appears once.
  if (std::find(d.sources.begin(), d.sources.end(), source) == d.sources.end()) d.sources.push_back(source);
}

// Replaces every `placeholder` in `html` by a fresh nonce and returns the nonce sources.
std::vector<std::string> replace_nonces(std::string& html, std::string_view placeholder,
                                        const std::function<std::string()>& make_nonce) {
  std::vector<std::string> sources;
  size_t at = 0;
  while ((at = html.find(placeholder, at)) != std::string::npos) {
    const std::string nonce = make_nonce();
    html.replace(at, placeholder.size(), nonce);
    // Scanning resumes after the inserted nonce, so its text is never searched again.
    at += nonce.size();
    sources.push_back("'nonce-" + nonce + "'");
  }
  return sources;
}

}  // namespace

PolicedPage apply_content_policy(std::string_view policy, std::string html,
                                 const std::vector<std::string>& script_hashes,
                                 const std::vector<std::string>& inline_script_hashes,
                                 const std::function<std::string()>& make_nonce) {
  std::vector<Directive> directives = parse_policy(policy);

  // The script directive is finished before style-src is looked up, since that lookup may append
  // and invalidate this reference.
  Directive& script = directive(directives, "script-src");
  add_source(script, "'self'");
  for (const std::string& nonce : replace_nonces(html, SCRIPT_NONCE_PLACEHOLDER, make_nonce)) add_source(script, nonce);
  for (const std::string& hash : script_hashes) add_source(script, hash);
  for (const std::string& hash : inline_script_hashes) add_source(script, hash);

  const std::vector<std::string> style_nonces = replace_nonces(html, STYLE_NONCE_PLACEHOLDER, make_nonce);
  // Without style placeholders the configured style-src, or its absence, is left as it was.
  if (!style_nonces.empty()) {
    Directive& style = directive(directives, "style-src");
    for (const std::string& nonce : style_nonces) add_source(style, nonce);
  }
  return PolicedPage{std::move(html), write_policy(directives)};
}

std::string random_nonce() {
  static thread_local std::random_device device;
  uint8_t bytes[16];
  // Four 32-bit draws, each spread low byte first over four bytes, fill the 16; Base64 of 16 bytes
  // is 24 characters, two of them '=' padding.
  for (size_t i = 0; i < sizeof bytes; i += 4) {
    const uint32_t word = device();
    for (size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
  }
  return base64_encode(std::span<const uint8_t>(bytes, sizeof bytes));
}

}  // namespace spotra
