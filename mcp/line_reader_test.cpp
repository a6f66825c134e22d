#include "mcp/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace spotra::mcp {
namespace {

// Hands out its bytes `chunk` at a time; optionally fails after they are gone.
class MemorySource : public ByteSource {
 public:
  MemorySource(std::string bytes, size_t chunk, bool fail_at_end = false)
      : bytes_(std::move(bytes)), chunk_(chunk), fail_at_end_(fail_at_end) {}
  ptrdiff_t read(char* buffer, size_t size) override {
    ++reads_;
    if (pos_ == bytes_.size()) return fail_at_end_ ? -1 : 0;
    const size_t n = std::min({size, chunk_, bytes_.size() - pos_});
    std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<ptrdiff_t>(n);
  }
  int reads_ = 0;

 private:
  std::string bytes_;
  size_t chunk_;
  bool fail_at_end_;
  size_t pos_ = 0;
};

std::vector<std::string> all_lines(ByteSource& source) {
  LineReader reader(source);
  std::vector<std::string> lines;
  while (auto line = reader.next_line()) lines.push_back(*line);
  return lines;
}

TEST(LineReaderTest, LinesDoNotDependOnHowInputArrives) {
  const struct {
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},                     // only one carriage return goes with the line feed
      {"a\rb\n", {"a\rb"}},                     // a carriage return inside stays
      {"last", {"last"}},                       // no line feed at the end
      {"last\r", {"last\r"}},                   // nor is its carriage return removed
      {"\n \t\r\n\xE3\x80\x80\xC2\xA0\n", {}},  // empty, spaces and tab, U+3000 and U+00A0: blank
      {"\n\nx\n\n", {"x"}},
      {"\xC2\xA0{}\n", {"\xC2\xA0{}"}},  // a no-break space before text stays in the line
      {"\f{}\n", {"\f{}"}},
      {"\xEF\xBB\xBF{}\n", {"\xEF\xBB\xBF{}"}},  // U+FEFF is not White_Space
      {"  x  \n", {"  x  "}},                    // not trimmed
      {"{} {}\n", {"{} {}"}},                    // only a line feed ends a line
      {"a\n\xFF\nb\n", {"a"}},                   // invalid UTF-8 ends the input
      {"a\n\xC0\xAF\n", {"a"}},                  // an overlong form
      {"a\n\xED\xA0\x80\n", {"a"}},              // an encoded surrogate
      {"a\n\xF4\x90\x80\x80\n", {"a"}},          // above U+10FFFF
      {"\xF0\x9F\x98\x80\n", {"\xF0\x9F\x98\x80"}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{1} << 20}) {
      MemorySource source(c.input, chunk);
      EXPECT_EQ(all_lines(source), c.lines) << "input: " << c.input << " chunk " << chunk;
    }
  }
}

TEST(LineReaderTest, LongLineArrivesWhole) {
  const std::string big(5 * 1024 * 1024, 'x');
  MemorySource source(big + "\nend\n", 100000);
  EXPECT_EQ(all_lines(source), (std::vector<std::string>{big, "end"}));
}

TEST(LineReaderTest, FailedReadDropsThePartialLine) {
  MemorySource source("a\npartial", 1, /*fail_at_end=*/true);
  EXPECT_EQ(all_lines(source), (std::vector<std::string>{"a"}));
}

TEST(LineReaderTest, EndOfInputIsNotRemembered) {
  MemorySource source("last", 1 << 20);
  LineReader reader(source);
  EXPECT_EQ(reader.next_line(), std::optional<std::string>("last"));
  const int reads = source.reads_;
  EXPECT_EQ(reader.next_line(), std::nullopt);
  EXPECT_GT(source.reads_, reads);  // read again rather than remembered
}

}  // namespace
}  // namespace spotra::mcp
