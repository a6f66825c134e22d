#include "mcp/console_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "mcp/line_reader.h"

namespace spotra::mcp {
namespace {

// Successive console reads and what each must decode to (nothing = the read fails).
struct DecodeCase {
  const char* name;
  std::vector<std::u16string> reads;
  std::vector<std::optional<std::string>> expected;
};

TEST(ConsoleTextDecoder, DecodesReadsToUtf8) {
  const std::vector<DecodeCase> cases = {
      {"ascii and line end", {u"{\"a\":1}\r\n"}, {"{\"a\":1}\r\n"}},
      {"outside ASCII", {u"\u00e9\u4e2d\u3000"}, {"\xc3\xa9\xe4\xb8\xad\xe3\x80\x80"}},
      {"pair in one read", {u"\U0001F600"}, {"\xf0\x9f\x98\x80"}},
      {"pair split between reads", {u"x\xD83D", u"\xDE00y"}, {"x", "\xf0\x9f\x98\x80y"}},
      {"Ctrl-Z at the start ends", {u"\x1a"}, {""}},
      {"Ctrl-Z after text is dropped", {u"ab\x1a"}, {"ab"}},
      {"Ctrl-Z inside a read stays",
       {u"a\x1a"
        u"b"},
       {"a\x1a"
        "b"}},
      {"lone low surrogate fails", {u"a\xDE00"}, {std::nullopt}},
      {"high surrogate before a letter fails",
       {u"\xD83D"
        u"a"},
       {std::nullopt}},
      {"held surrogate not followed by a low one", {u"\xD83D", u"a"}, {"", std::nullopt}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleTextDecoder decoder;
    ASSERT_EQ(c.reads.size(), c.expected.size());
    for (size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(decoder.decode(c.reads[i]), c.expected[i]) << "read " << i;
  }
}

// The line reader over console reads: what a console user types arrives as UTF-8 lines.
class ScriptedConsole {
 public:
  explicit ScriptedConsole(std::vector<std::u16string> reads) : reads_(std::move(reads)) {}
  ptrdiff_t operator()(char16_t* units, size_t size) {
    if (next_ == reads_.size()) return 0;
    const std::u16string& r = reads_[next_];
    const size_t n = std::min(size, r.size() - pos_);  // a long line comes in several reads
    std::copy_n(r.begin() + static_cast<ptrdiff_t>(pos_), n, units);
    pos_ += n;
    if (pos_ == r.size()) ++next_, pos_ = 0;
    return static_cast<ptrdiff_t>(n);
  }

 private:
  std::vector<std::u16string> reads_;
  size_t next_ = 0;
  size_t pos_ = 0;
};

std::vector<std::string> console_lines(std::vector<std::u16string> reads) {
  ScriptedConsole console(std::move(reads));
  ConsoleByteSource source([&console](char16_t* u, size_t n) { return console(u, n); });
  LineReader reader(source);
  std::vector<std::string> lines;
  while (auto line = reader.next_line()) lines.push_back(*line);
  return lines;
}

TEST(ConsoleByteSource, TypedLinesArriveAsUtf8) {
  EXPECT_EQ(console_lines({u"{\"q\":\"caf\u00e9\"}\r\n", u"\xD83D", u"\xDE00\r\n"}),
            (std::vector<std::string>{"{\"q\":\"caf\xc3\xa9\"}", "\xf0\x9f\x98\x80"}));
}

TEST(ConsoleByteSource, CtrlZAtTheStartOfALineEndsTheInput) {
  EXPECT_EQ(console_lines({u"one\r\n", u"\x1a", u"never read\r\n"}), (std::vector<std::string>{"one"}));
}

TEST(ConsoleByteSource, AnUnpairedSurrogateEndsTheInputAndDropsTheLine) {
  EXPECT_EQ(console_lines({u"one\r\n", u"tw\xDE00o\r\n", u"three\r\n"}), (std::vector<std::string>{"one"}));
  EXPECT_EQ(console_lines({u"one\r\n", u"x\xD83D"}), (std::vector<std::string>{"one"}));
}

TEST(ConsoleByteSource, HandsOutLongReadsInPieces) {
  std::u16string big(100000, u'\u00e9');
  const std::vector<std::string> lines = console_lines({big + u"\r\n"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 200000u);
}

}  // namespace
}  // namespace spotra::mcp
