#include "engine/clip_tokenizer.h"

extern "C" const char spotra_clip_merges[];
extern "C" const char spotra_clip_merges_end[];

namespace spotra {

struct ClipTokenizer::Vocab {};

ClipTokenizer::ClipTokenizer(std::unique_ptr<Vocab> vocab) : vocab_(std::move(vocab)) {}
ClipTokenizer::~ClipTokenizer() = default;

std::shared_ptr<const ClipTokenizer> ClipTokenizer::builtin() {
  static const std::shared_ptr<const ClipTokenizer> tokenizer(new ClipTokenizer(std::make_unique<Vocab>()));
  return tokenizer;
}

std::vector<uint16_t> ClipTokenizer::encode(std::string_view) const { return {}; }
std::string_view ClipTokenizer::token_bytes(uint16_t) const { return {}; }
bool ClipTokenizer::ends_word(uint16_t) const { return false; }

}  // namespace spotra
