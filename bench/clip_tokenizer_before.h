// The CLIP tokenizer as it was before one long piece was merged in compact form: a heap of merge
// candidates and three words of links per byte, about 24 bytes of memory per byte of a long word.
// Kept only so that engine_bench can measure it beside the engine's tokenizer in the same run;
// nothing else uses it. Immutable after creation: safe to use from several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/types.h"

namespace spotra::before {

class ClipTokenizer {
 public:
  static constexpr uint16_t START_OF_TEXT = 49406;
  static constexpr uint16_t END_OF_TEXT = 49407;
  static constexpr uint32_t VOCAB_SIZE = 49408;
  // Marker texts that become START_OF_TEXT and END_OF_TEXT when they appear in a text.
  static constexpr std::string_view START_MARKER = "<start_of_text>";
  static constexpr std::string_view END_MARKER = "<end_of_text>";

  // Builds the tokenizer from the built-in vocabulary (once per process; later calls share it).
  // Reads no file.
  static std::shared_ptr<const ClipTokenizer> builtin();

  // Token ids of `text`, without start or end markers: the text lower-cased (full Unicode
  // lower-casing), split by CLIP's pattern, each piece encoded by byte-level BPE with the
  // end-of-word mark on its last symbol. START_MARKER and END_MARKER inside the text become the
  // marker ids. Invalid UTF-8 bytes are encoded as bytes. At most `max_tokens` ids are returned:
  // the first ones of the full encoding; the rest of the text is then not encoded at all.
  std::vector<uint16_t> encode(std::string_view text, size_t max_tokens = std::numeric_limits<size_t>::max()) const;

  // The UTF-8 bytes of a token id, without its end-of-word mark ("</w>"); empty for a marker id
  // or an id outside the vocabulary.
  std::string_view token_bytes(uint16_t id) const;
  // Whether the token ends a word (carries "</w>").
  bool ends_word(uint16_t id) const;

  ~ClipTokenizer();
  ClipTokenizer(const ClipTokenizer&) = delete;
  ClipTokenizer& operator=(const ClipTokenizer&) = delete;

 private:
  struct Vocab;
  explicit ClipTokenizer(std::unique_ptr<Vocab> vocab);
  std::unique_ptr<Vocab> vocab_;
};

// The language encoder's input for `text`: START_OF_TEXT, the first MAX_PROMPT_TOKENS (30) token
// ids of the text, END_OF_TEXT, then zeros up to TOKEN_LEN (32) values. Only the kept tokens are
// encoded, so a very long text costs no more than a short one.
std::array<int64_t, TOKEN_LEN> language_token_ids(const ClipTokenizer& tokenizer, std::string_view text);

}  // namespace spotra::before
