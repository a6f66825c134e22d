/*
 * Tests the console text conversions against scripted consoles instead of a real one. The decoder
 * is checked read by read from a table. ConsoleByteSource is checked through a LineReader fed by a
 * list of reads. utf8_to_utf16 is checked from a table. ConsoleLineSink is checked against a
 * recording screen that can shorten or refuse writes. Every case builds its own decoder, source or
 * sink, because a held surrogate would otherwise carry from one case into the next.
 */
#include "mcp/console_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "mcp/line_reader.h"

namespace spotra::mcp {
namespace {

// Successive console reads and what each must decode to (nothing = the read fails).
struct DecodeCase {
  const char* name;
  std::vector<std::u16string> reads;
  // One entry per read, matched by position; the two lists must be the same length, which the loop
  // asserts.
  std::vector<std::optional<std::string>> expected;
};

TEST(ConsoleTextDecoder, DecodesReadsToUtf8) {
  // A split pair decodes to "x" on the first read and to the whole character plus "y" on the
  // second. A lone Ctrl-Z decodes to an empty string, which means the end of input. A Ctrl-Z that
  // is not last is kept as a byte.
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
    // A fresh decoder per case, so a surrogate held in one case never reaches the next.
    ConsoleTextDecoder decoder;
    ASSERT_EQ(c.reads.size(), c.expected.size());
    for (size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(decoder.decode(c.reads[i]), c.expected[i]) << "read " << i;
  }
}

// The line reader over console reads: what a console user types arrives as UTF-8 lines.
class ScriptedConsole {
 public:
  explicit ScriptedConsole(std::vector<std::u16string> reads) : reads_(std::move(reads)) {}
  // Plays the reads in order and returns 0 once all are used. A read longer than the caller's
  // buffer is handed out over several calls.
  ptrdiff_t operator()(char16_t* units, size_t size) {
    if (next_ == reads_.size()) return 0;
    const std::u16string& r = reads_[next_];
    const size_t n = std::min(size, r.size() - pos_);  // a long line comes in several reads
    std::copy_n(r.begin() + static_cast<ptrdiff_t>(pos_), n, units);
    pos_ += n;
    // The comma expression moves to the next read and restarts its position together.
    if (pos_ == r.size()) ++next_, pos_ = 0;
    return static_cast<ptrdiff_t>(n);
  }

 private:
  std::vector<std::u16string> reads_;
  size_t next_ = 0;
  size_t pos_ = 0;
};

// Collects every line the reader yields until the input ends or a read fails.
std::vector<std::string> console_lines(std::vector<std::u16string> reads) {
  ScriptedConsole console(std::move(reads));
  ConsoleByteSource source([&console](char16_t* u, size_t n) { return console(u, n); });
  LineReader reader(source);
  std::vector<std::string> lines;
  while (auto line = reader.next_line()) lines.push_back(*line);
  return lines;
}

TEST(ConsoleByteSource, TypedLinesArriveAsUtf8) {
  // The pair split between the second and third reads arrives as one four-byte character. Lines
  // come out without their "\r\n".
  EXPECT_EQ(console_lines({u"{\"q\":\"caf\u00e9\"}\r\n", u"\xD83D", u"\xDE00\r\n"}),
            (std::vector<std::string>{"{\"q\":\"caf\xc3\xa9\"}", "\xf0\x9f\x98\x80"}));
}

TEST(ConsoleByteSource, CtrlZAtTheStartOfALineEndsTheInput) {
  // The read after the Ctrl-Z decodes to nothing, so the source returns 0 and the third read is
  // never asked for.
  EXPECT_EQ(console_lines({u"one\r\n", u"\x1a", u"never read\r\n"}), (std::vector<std::string>{"one"}));
}

TEST(ConsoleByteSource, AnUnpairedSurrogateEndsTheInputAndDropsTheLine) {
  // In the first case, the lone low surrogate makes the read fail and the partial "tw" line is
  // lost. In the second, the input ends while a high surrogate is still held, which is also a
  // failure.
  EXPECT_EQ(console_lines({u"one\r\n", u"tw\xDE00o\r\n", u"three\r\n"}), (std::vector<std::string>{"one"}));
  EXPECT_EQ(console_lines({u"one\r\n", u"x\xD83D"}), (std::vector<std::string>{"one"}));
}

TEST(ConsoleByteSource, HandsOutLongReadsInPieces) {
  // The source asks for at most 4096 units per read, so these 100002 units take 25 reads. Each é
  // becomes two UTF-8 bytes, giving 200000 bytes.
  std::u16string big(100000, u'\u00e9');
  const std::vector<std::string> lines = console_lines({big + u"\r\n"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 200000u);
}

TEST(Utf8ToUtf16, ConvertsEveryCharacterAndReplacesInvalidBytes) {
  // The last two cases show that a cut-off sequence gives one U+FFFD, while an encoded surrogate
  // gives one U+FFFD for each of its three bytes.
  const std::pair<std::string, std::u16string> cases[] = {
      {"", u""},
      {"{\"id\":1}\n", u"{\"id\":1}\n"},
      {"\xc3\xa9\xe7\x8c\xab\xf0\x9f\x98\x80", u"\u00e9\u732b\U0001F600"},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", u"\uFFFF\U0010FFFF"},
      {"a\xff"
       "b",
       u"a\uFFFDb"},
      {"\xf0\x9f\x98", u"\uFFFD"},              // a cut-off sequence is one replacement
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is not a character
  };
  for (const auto& [utf8, utf16] : cases) EXPECT_EQ(utf8_to_utf16(utf8), utf16) << utf8;
}

// A console that takes at most `limit` units per write, or refuses the write numbered `refuse`.
struct ScriptedScreen {
  // SIZE_MAX takes every write whole, and -1 refuses no write.
  size_t limit = SIZE_MAX;
  int refuse = -1;
  std::vector<std::u16string> writes;
  ptrdiff_t operator()(const char16_t* units, size_t size) {
    // `refuse` counts writes from zero, so a value of 1 refuses the second write.
    if (static_cast<int>(writes.size()) == refuse) return -1;
    const size_t n = std::min(size, limit);
    writes.emplace_back(units, n);
    return static_cast<ptrdiff_t>(n);
  }
  std::u16string shown() const {
    std::u16string all;
    for (const auto& w : writes) all += w;
    return all;
  }
};

TEST(ConsoleLineSink, WritesLinesAsUtf16) {
  ScriptedScreen screen;
  ConsoleLineSink sink([&](const char16_t* u, size_t n) { return screen(u, n); });
  sink.write_line("{\"id\":\"\xc3\xa9\xe7\x8c\xab\xf0\x9f\x98\x80\"}\n");
  sink.write_line("{\"id\":2}\n");
  EXPECT_EQ(screen.shown(), u"{\"id\":\"\u00e9\u732b\U0001F600\"}\n{\"id\":2}\n");
  // Each line shorter than UNITS_PER_WRITE goes out in a single write.
  EXPECT_EQ(screen.writes.size(), 2u);
}

TEST(ConsoleLineSink, LongLinesGoInPiecesThatKeepSurrogatePairsWhole) {
  // 8191 letters, then pairs: the first piece would end between the halves of a pair.
  const std::string line = std::string(ConsoleLineSink::UNITS_PER_WRITE - 1, 'a') + [] {
    // 5000 four-byte characters become 10000 UTF-16 units, which forces at least two writes.
    std::string pairs;
    for (int i = 0; i < 5000; ++i) pairs += "\xf0\x9f\x98\x80";
    return pairs;
  }() + "\n";
  ScriptedScreen screen;
  ConsoleLineSink sink([&](const char16_t* u, size_t n) { return screen(u, n); });
  sink.write_line(line);
  EXPECT_EQ(screen.shown(), utf8_to_utf16(line));
  ASSERT_GE(screen.writes.size(), 2u);
  for (const std::u16string& w : screen.writes) {
    EXPECT_LE(w.size(), ConsoleLineSink::UNITS_PER_WRITE);
    EXPECT_FALSE(w.back() >= 0xD800 && w.back() <= 0xDBFF) << "a piece ends inside a pair";
  }
  // A full piece would end on unit 8192, the high half of the first pair, so the first piece stops
  // one unit short.
  EXPECT_EQ(screen.writes[0].size(), ConsoleLineSink::UNITS_PER_WRITE - 1);
}

TEST(ConsoleLineSink, ShortWritesAreResumedAndARefusalDropsTheRestOfTheLine) {
  ScriptedScreen slow;
  slow.limit = 3;
  ConsoleLineSink sink([&](const char16_t* u, size_t n) { return slow(u, n); });
  // With three units per write, the line goes out as "abc", "def" and "gh\n", each write resumed
  // where the last stopped.
  sink.write_line("abcdefgh\n");
  EXPECT_EQ(slow.shown(), u"abcdefgh\n");

  ScriptedScreen gone;
  gone.limit = 3;
  gone.refuse = 1;
  ConsoleLineSink dropping([&](const char16_t* u, size_t n) { return gone(u, n); });
  dropping.write_line("abcdefgh\n");
  // The second write is refused, so only the first three units show and the rest of the line is
  // dropped.
  EXPECT_EQ(gone.shown(), u"abc");
  gone.refuse = -1;
  // The sink keeps no record of the refusal, so the next line goes out whole.
  dropping.write_line("next\n");  // the next line goes out whole
  EXPECT_EQ(gone.shown(), u"abcnext\n");
}

}  // namespace
}  // namespace spotra::mcp
