// CLIP's byte-level BPE tokenizer.
//
// Vocabulary: ids 0..255 are the 256 bytes in CLIP's byte order (the printable bytes "!".."~",
// "¡".."¬", "®".."ÿ" first, then the others), ids 256..511 the same bytes with the end-of-word mark,
// then one id per merge of the published merge list (its first 48,894 lines), then the two markers.
// The merge list is embedded in the program in its published form: each line "a b" names two
// tokens in CLIP's byte-to-character mapping; the merged token "ab" gets the next id and the
// line number is its rank.
//
// Tokens are handled as ids: a piece starts as one id per byte (the last one with the end-of-word
// mark) and pairs of neighbouring ids are merged by rank, lowest first, leftmost first, which gives
// the same result as CLIP's "merge every occurrence of the best pair, then look again" loop (a
// merged token only takes part in merges of higher rank).
//
// A piece can be as long as the whole text (a prompt of one 50 MB word), so its state is kept
// compact, about four bytes per byte: for each byte offset the id of the symbol starting there (or
// none: the byte lies inside a symbol) and the rank of the pair that symbol starts, with a tree of
// block minima over the ranks to find the next merge. A symbol's end follows from its token's
// length, its start from a short scan back (no token is longer than a few dozen bytes).
#include "engine/clip_tokenizer.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

extern "C" const char spotra_clip_merges[];
extern "C" const char spotra_clip_merges_end[];

namespace spotra {
namespace {

constexpr size_t MERGE_COUNT = 48894;
constexpr uint16_t FIRST_MERGE_ID = 512;
constexpr std::string_view END_OF_WORD = "</w>";

// CLIP's byte order: byte_at[i] is the byte whose id is i (and whose mapped character is
// char_of_byte[byte_at[i]]).
struct ByteOrder {
  std::array<uint8_t, 256> byte_at{};
  std::array<uint16_t, 256> id_of_byte{};
  std::array<uint16_t, 256> char_of_byte{};  // code point standing for the byte in the merge list
  std::array<int16_t, 324> byte_of_char{};   // inverse of char_of_byte, -1 elsewhere

  ByteOrder() {
    byte_of_char.fill(-1);
    auto printable = [](int b) { return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE); };
    int id = 0;
    for (int b = 0; b < 256; ++b)
      if (printable(b)) add(b, id++, b);
    int extra = 0;
    for (int b = 0; b < 256; ++b)
      if (!printable(b)) add(b, id++, 256 + extra++);
  }
  void add(int b, int id, int cp) {
    byte_at[id] = static_cast<uint8_t>(b);
    id_of_byte[b] = static_cast<uint16_t>(id);
    char_of_byte[b] = static_cast<uint16_t>(cp);
    byte_of_char[cp] = static_cast<int16_t>(b);
  }
};

const ByteOrder& byte_order() {
  static const ByteOrder order;
  return order;
}

uint32_t pair_key(uint16_t left, uint16_t right) { return (uint32_t{left} << 16) | right; }

// Unicode classes of CLIP's split pattern.
enum class CharClass { Space, Letter, Number, Other };

CharClass classify(UChar32 c) {
  if (c < 0) return CharClass::Other;  // an invalid UTF-8 byte
  if (u_isUWhiteSpace(c)) return CharClass::Space;
  const uint32_t mask = U_GET_GC_MASK(c);
  if (mask & U_GC_L_MASK) return CharClass::Letter;
  if (mask & U_GC_N_MASK) return CharClass::Number;
  return CharClass::Other;
}

// Decodes the code point at `i` and advances `i` past it; an invalid byte gives -1 and advances 1.
UChar32 next_char(std::string_view s, size_t& i) {
  const size_t start = i;
  int32_t pos = 0;
  UChar32 c = 0;
  const int32_t len = static_cast<int32_t>(std::min<size_t>(s.size() - start, 4));
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data() + start), pos, len, c);
  i = start + static_cast<size_t>(pos);
  return c;
}

// Full Unicode lower-casing (root locale: special casing and final sigma included). Ill-formed
// UTF-8 is passed through as it is.
std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            err);
  if (U_FAILURE(err)) return std::string(text);
  return out;
}

// Values (merge ranks) at positions 0..n-1 with the smallest value and its leftmost position at
// hand, in a few bytes beyond the values: each level holds the minimum of every block of BLOCK
// entries of the level below, up to a level of one block. Changing a value rescans a block only
// where the block's minimum may rise.
class MinTree {
 public:
  static constexpr uint16_t NONE = UINT16_MAX;  // no value: larger than every rank
  static constexpr size_t BLOCK = 32;

  // n positions, all NONE. Throws std::bad_alloc when memory runs out.
  explicit MinTree(size_t n) {
    size_t size = n;
    do {
      size = (size + BLOCK - 1) / BLOCK * BLOCK;  // whole blocks: scans have a fixed length
      levels_.emplace_back(size, NONE);
      size /= BLOCK;
    } while (levels_.back().size() > BLOCK);
  }

  // Sets the values of positions 0..n-1 to value_at(position), then the minima.
  template <typename Fn>
  void fill(size_t n, Fn value_at) {
    for (size_t i = 0; i < n; ++i) levels_[0][i] = value_at(i);
    for (size_t k = 0; k + 1 < levels_.size(); ++k)
      for (size_t b = 0; b < levels_[k].size() / BLOCK; ++b) levels_[k + 1][b] = block_min(k, b);
  }

  void set(size_t i, uint16_t v) {
    uint16_t old = levels_[0][i];
    levels_[0][i] = v;
    for (size_t k = 0; k + 1 < levels_.size(); ++k) {
      uint16_t& parent = levels_[k + 1][i / BLOCK];
      if (v == parent || (v > parent && old != parent)) return;  // the block's minimum stays
      old = parent;
      parent = v < parent ? v : block_min(k, i / BLOCK);
      if (parent == old) return;
      v = parent;
      i /= BLOCK;
    }
  }

  // The smallest value (NONE when there is none) and the first position holding it.
  std::pair<uint16_t, size_t> min() const {
    const std::vector<uint16_t>& top = levels_.back();
    const uint16_t best = *std::min_element(top.begin(), top.end());
    if (best == NONE) return {NONE, 0};
    size_t i = static_cast<size_t>(std::find(top.begin(), top.end(), best) - top.begin());
    for (size_t k = levels_.size() - 1; k-- > 0;) {
      const auto block = levels_[k].begin() + static_cast<ptrdiff_t>(i * BLOCK);
      i = i * BLOCK + static_cast<size_t>(std::find(block, block + BLOCK, best) - block);
    }
    return {best, i};
  }

 private:
  uint16_t block_min(size_t level, size_t block) const {
    const uint16_t* first = levels_[level].data() + block * BLOCK;
    uint16_t m = NONE;
    for (size_t j = 0; j < BLOCK; ++j) m = std::min(m, first[j]);
    return m;
  }

  std::vector<std::vector<uint16_t>> levels_;  // levels_[0]: the values
};

}  // namespace

struct ClipTokenizer::Vocab {
  std::string token_text;                       // raw bytes of every token, back to back
  std::vector<uint32_t> token_start;            // VOCAB_SIZE + 1 offsets into token_text
  std::unordered_map<uint32_t, uint16_t> rank;  // pair_key(left, right) -> merge rank
  std::vector<bool> ends_word;                  // per token: carries the end-of-word mark

  std::string_view bytes(uint16_t id) const {
    if (id >= token_start.size() - 1) return {};
    return std::string_view(token_text).substr(token_start[id], token_start[id + 1] - token_start[id]);
  }

  // Appends the BPE ids of one piece (non-empty bytes) to out, up to `limit` ids in total.
  void bpe(std::string_view piece, std::vector<uint16_t>& out, size_t limit) const;
};

void ClipTokenizer::Vocab::bpe(std::string_view piece, std::vector<uint16_t>& out, size_t limit) const {
  const ByteOrder& order = byte_order();
  const size_t n = piece.size();
  constexpr uint16_t INSIDE = UINT16_MAX;  // the byte lies inside a symbol that starts before it
  // sym[i]: the id of the symbol starting at byte i.
  std::vector<uint16_t> sym(n);
  for (size_t i = 0; i < n; ++i) sym[i] = order.id_of_byte[static_cast<uint8_t>(piece[i])];
  sym[n - 1] = static_cast<uint16_t>(sym[n - 1] + 256);  // the end-of-word mark
  auto next = [&](size_t i) { return i + token_start[sym[i] + 1] - token_start[sym[i]]; };
  auto pair_rank = [&](size_t left) -> uint16_t {
    const size_t right = next(left);
    if (right >= n) return MinTree::NONE;
    auto it = rank.find(pair_key(sym[left], sym[right]));
    return it == rank.end() ? MinTree::NONE : it->second;
  };

  // ranks: at each symbol's first byte, the rank of the merge with the symbol after it.
  MinTree ranks(n);
  ranks.fill(n, pair_rank);
  for (;;) {
    const auto [best, left] = ranks.min();
    if (best == MinTree::NONE) break;
    const size_t right = next(left);
    sym[left] = static_cast<uint16_t>(FIRST_MERGE_ID + best);
    sym[right] = INSIDE;
    ranks.set(right, MinTree::NONE);
    ranks.set(left, pair_rank(left));
    if (left > 0) {
      size_t before = left - 1;
      while (sym[before] == INSIDE) --before;
      ranks.set(before, pair_rank(before));
    }
  }
  for (size_t i = 0; i < n && out.size() < limit; i = next(i)) out.push_back(sym[i]);
}

ClipTokenizer::ClipTokenizer(std::unique_ptr<Vocab> vocab) : vocab_(std::move(vocab)) {}
ClipTokenizer::~ClipTokenizer() = default;

std::shared_ptr<const ClipTokenizer> ClipTokenizer::builtin() {
  static const std::shared_ptr<const ClipTokenizer> tokenizer = [] {
    const ByteOrder& order = byte_order();
    auto vocab = std::make_unique<Vocab>();
    vocab->token_start.reserve(VOCAB_SIZE + 1);
    vocab->rank.reserve(MERGE_COUNT);
    // Tokens as the merge list writes them (mapped characters, "</w>") -> id, for reading the list.
    std::unordered_map<std::string, uint16_t> by_text;
    by_text.reserve(VOCAB_SIZE);
    auto add_token = [&](std::string raw, std::string text, bool ends_word) {
      const auto id = static_cast<uint16_t>(vocab->token_start.size());
      vocab->token_start.push_back(static_cast<uint32_t>(vocab->token_text.size()));
      vocab->ends_word.push_back(ends_word);
      vocab->token_text += raw;
      by_text[std::move(text)] = id;
    };
    auto mapped = [&](uint8_t b) {
      std::string s;
      const UChar32 cp = order.char_of_byte[b];
      char buf[4];
      int32_t len = 0;
      U8_APPEND_UNSAFE(buf, len, cp);
      s.assign(buf, static_cast<size_t>(len));
      return s;
    };
    for (int eow = 0; eow < 2; ++eow)
      for (int id = 0; id < 256; ++id) {
        const uint8_t b = order.byte_at[id];
        add_token(std::string(1, static_cast<char>(b)), mapped(b) + (eow ? std::string(END_OF_WORD) : ""), eow == 1);
      }

    std::string_view list(spotra_clip_merges, static_cast<size_t>(spotra_clip_merges_end - spotra_clip_merges));
    size_t merges = 0;
    while (!list.empty() && merges < MERGE_COUNT) {
      const size_t eol = list.find('\n');
      std::string_view line = list.substr(0, eol);
      list = eol == std::string_view::npos ? std::string_view() : list.substr(eol + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty() || line.starts_with("#version")) continue;
      const size_t space = line.find(' ');
      if (space == std::string_view::npos) continue;
      const std::string a(line.substr(0, space));
      const std::string b(line.substr(space + 1));
      const auto ia = by_text.find(a);
      const auto ib = by_text.find(b);
      if (ia == by_text.end() || ib == by_text.end()) continue;  // not in a well-formed list
      const uint16_t left = ia->second;
      const uint16_t right = ib->second;
      std::string raw(vocab->bytes(left));
      raw += vocab->bytes(right);
      vocab->rank.emplace(pair_key(left, right), static_cast<uint16_t>(merges));
      add_token(std::move(raw), a + b, vocab->ends_word[right]);
      ++merges;
    }
    // The two markers have no bytes.
    vocab->token_start.push_back(static_cast<uint32_t>(vocab->token_text.size()));
    vocab->token_start.push_back(static_cast<uint32_t>(vocab->token_text.size()));
    vocab->token_start.push_back(static_cast<uint32_t>(vocab->token_text.size()));  // end of the last token
    return std::shared_ptr<const ClipTokenizer>(new ClipTokenizer(std::move(vocab)));
  }();
  return tokenizer;
}

std::vector<uint16_t> ClipTokenizer::encode(std::string_view text, size_t max_tokens) const {
  std::vector<uint16_t> out;
  if (max_tokens == 0) return out;
  const std::string lowered = lower_case(text);
  const std::string_view s(lowered);
  size_t i = 0;
  while (i < s.size() && out.size() < max_tokens) {
    const std::string_view rest = s.substr(i);
    if (rest.starts_with(START_MARKER)) {
      out.push_back(START_OF_TEXT);
      i += START_MARKER.size();
      continue;
    }
    if (rest.starts_with(END_MARKER)) {
      out.push_back(END_OF_TEXT);
      i += END_MARKER.size();
      continue;
    }
    if (rest[0] == '\'') {
      size_t len = 0;
      for (std::string_view c : {"'s", "'t", "'re", "'ve", "'m", "'ll", "'d"})
        if (rest.starts_with(c)) {
          len = c.size();
          break;
        }
      if (len != 0) {
        vocab_->bpe(rest.substr(0, len), out, max_tokens);
        i += len;
        continue;
      }
    }
    size_t end = i;
    const CharClass cls = classify(next_char(s, end));
    if (cls == CharClass::Space) {
      i = end;
      continue;
    }
    if (cls != CharClass::Number) {
      // A run of letters, or of characters that are neither space, letter nor number.
      for (size_t j = end; j < s.size();) {
        size_t k = j;
        if (classify(next_char(s, k)) != cls) break;
        end = j = k;
      }
    }
    vocab_->bpe(s.substr(i, end - i), out, max_tokens);
    i = end;
  }
  return out;
}

std::string_view ClipTokenizer::token_bytes(uint16_t id) const { return vocab_->bytes(id); }

std::array<int64_t, TOKEN_LEN> language_token_ids(const ClipTokenizer& tokenizer, std::string_view text) {
  std::array<int64_t, TOKEN_LEN> ids{};  // zeros after the end id
  const std::vector<uint16_t> tokens = tokenizer.encode(text, MAX_PROMPT_TOKENS);
  ids[0] = ClipTokenizer::START_OF_TEXT;
  for (size_t k = 0; k < tokens.size(); ++k) ids[k + 1] = tokens[k];
  ids[tokens.size() + 1] = ClipTokenizer::END_OF_TEXT;
  return ids;
}

bool ClipTokenizer::ends_word(uint16_t id) const { return id < vocab_->ends_word.size() && vocab_->ends_word[id]; }

}  // namespace spotra
