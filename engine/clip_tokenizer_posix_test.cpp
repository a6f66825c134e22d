// The tokenizer's memory on a very long one-word prompt, measured as the peak resident memory of a
// child process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <utility>

#include "engine/clip_tokenizer.h"

namespace spotra {
namespace {

// Runs `fn` in a child process: its exit status (what `fn` returned, -1 when the child did not
// end normally) and the most memory the child reached, in KiB.
template <typename Fn>
std::pair<int, long> run_in_child(Fn fn) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return {-1, 0};
  return {WEXITSTATUS(status), usage.ru_maxrss};
}

// A prompt of one 50 MB word costs at most ten bytes of memory per byte of text, the text itself
// included: the word is merged whole, but compactly, and only its first tokens are kept. After
// thirty tokens the rest of a text is not merged at all: only the text and its lower-cased copy
// take memory then.
TEST(ClipTokenizerMemoryTest, FiftyMegabyteWordStaysWithinTenBytesPerByte) {
  constexpr size_t SIZE = size_t{50} << 20;
  const ClipTokenizer& tokenizer = *ClipTokenizer::builtin();  // its tables belong to the baseline
  const long baseline = run_in_child([] { return 0; }).second;
  ASSERT_GT(baseline, 0);
  const std::string thirty_words = "a b c d e f g h i j k l m n o p q r s t u v w x y z 0 1 2 3 ";
  struct Case {
    const char* what;
    std::string start;  // before the word
    char (*letter)(size_t);
    size_t bytes_per_byte;
  };
  const Case cases[] = {
      {"varied letters", "", [](size_t i) { return static_cast<char>('a' + (i * 7 + i / 13) % 26); }, 10},
      {"one letter repeated", "", [](size_t) { return 'a'; }, 10},
      {"thirty words first", thirty_words, [](size_t) { return 'a'; }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [status, peak] = run_in_child([&] {
      std::string text = c.start;
      text.resize(SIZE, ' ');
      for (size_t i = c.start.size(); i < SIZE; ++i) text[i] = c.letter(i);
      const std::array<int64_t, TOKEN_LEN> ids = language_token_ids(tokenizer, text);
      // Thirty tokens that spell the start of the text (without its spaces), then the end id.
      std::string spelled;
      for (size_t k = 1; k <= MAX_PROMPT_TOKENS; ++k) {
        if (ids[k] >= ClipTokenizer::START_OF_TEXT) return 2;
        spelled += tokenizer.token_bytes(static_cast<uint16_t>(ids[k]));
      }
      std::string start = text.substr(0, 2 * spelled.size());
      std::erase(start, ' ');
      const bool right = ids[0] == ClipTokenizer::START_OF_TEXT && ids[TOKEN_LEN - 1] == ClipTokenizer::END_OF_TEXT &&
                         start.starts_with(spelled);
      return right ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "1: the tokens do not spell the text's start; 2: a marker id among them";
    EXPECT_LE(peak - baseline, static_cast<long>(SIZE * c.bytes_per_byte / 1024))
        << "KiB above a child that tokenizes nothing: "
        << static_cast<double>(peak - baseline) * 1024 / static_cast<double>(SIZE) << " bytes per byte of text";
  }
}

}  // namespace
}  // namespace spotra
