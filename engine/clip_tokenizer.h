// ClipTokenizer: CLIP's byte-level byte-pair-encoding tokenizer with the published vocabulary
// (49,408 ids), which is compiled into the program. Immutable after creation: safe to use from
// several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace spotra {

class ClipTokenizer {
 public:
  static constexpr uint16_t START_OF_TEXT = 49406;
  static constexpr uint16_t END_OF_TEXT = 49407;
  static constexpr uint32_t VOCAB_SIZE = 49408;

  // Builds the tokenizer from the built-in vocabulary. Reads no file.
  static std::shared_ptr<const ClipTokenizer> builtin();

  // Token ids of `text`, without start or end markers: the text lower-cased (full Unicode
  // lower-casing), split by CLIP's pattern, each piece encoded by byte-level BPE with the
  // end-of-word mark on its last symbol. "<start_of_text>" and "<end_of_text>" inside the text
  // become the marker ids. Invalid UTF-8 bytes are encoded as bytes.
  std::vector<uint16_t> encode(std::string_view text) const;

  // The UTF-8 bytes of a token id, without its end-of-word mark ("</w>"); empty for a marker id.
  std::string_view token_bytes(uint16_t id) const;
  // Whether the token ends a word.
  bool ends_word(uint16_t id) const;

  ~ClipTokenizer();
  ClipTokenizer(const ClipTokenizer&) = delete;
  ClipTokenizer& operator=(const ClipTokenizer&) = delete;

 private:
  struct Vocab;
  explicit ClipTokenizer(std::unique_ptr<Vocab> vocab);
  std::unique_ptr<Vocab> vocab_;
};

}  // namespace spotra
