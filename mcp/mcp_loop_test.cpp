/*
 * Tests run_mcp_loop in process: each run feeds its input through a StringSource into a fresh
 * server, collects everything written in a StringSink, and compares the exact lines. The server's
 * handler is a FakeHandler that records each call in the fixture's calls_ and sets destroyed_ when
 * it is deleted. That lets tests prove that unknown tools and notifications never reach the
 * handler, and that the loop releases the handler when input ends. Expected answers show object
 * keys in sorted order, as the JSON library writes them.
 */
#include "mcp/mcp_loop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mcp/json_reader.h"

namespace spotra::mcp {
namespace {

using nlohmann::json;

// Appends the bytes exactly as given; the expected texts end in "\n", so each written line carries
// its own line ending.
class StringSink : public LineSink {
 public:
  void write_line(std::string_view bytes) override { text += bytes; }
  std::string text;
};

class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  // Copies at most `size` bytes from pos_ onward and returns 0 once everything has been read,
  // which ends the loop's input; an empty string ends it on the first read.
  ptrdiff_t read(char* buffer, size_t size) override {
    const size_t n = std::min(size, bytes_.size() - pos_);
    std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<ptrdiff_t>(n);
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// One recorded handler call; the arguments are kept by value so they can be checked after the loop
// has returned.
struct Call {
  std::string name;
  json arguments;
};

class FakeHandler : public ToolCallHandler {
 public:
  // `calls` and `destroyed` belong to the fixture and must outlive the handler; `destroyed` may be
  // null, and then nothing is reported.
  FakeHandler(std::vector<Call>* calls, ToolResult answer, bool* destroyed = nullptr)
      : calls_(calls), answer_(std::move(answer)), destroyed_(destroyed) {}
  ~FakeHandler() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  ToolResult handle_tool_call(std::string_view name, const json& arguments) override {
    calls_->push_back({std::string(name), arguments});
    // The call is recorded before the throw, so a test can see both that the handler ran and how
    // the loop answers the escaped exception ("internal error: boom").
    if (answer_.text == "throw") throw std::runtime_error("boom");
    return answer_;
  }

 private:
  std::vector<Call>* calls_;
  ToolResult answer_;
  bool* destroyed_;
};

class McpLoopTest : public ::testing::Test {
 protected:
  // Runs the lines through a fresh server and returns everything written.
  std::string run(const std::string& input, ToolResult answer = {false, "ok"}) {
    StringSource source(input);
    StringSink sink;
    // A new server and handler per run; calls_ is not cleared between runs, so calls from every
    // run within one test add up.
    run_mcp_loop(make_server(std::make_unique<FakeHandler>(&calls_, std::move(answer), &destroyed_)), source, sink);
    return sink.text;
  }
  std::vector<Call> calls_;
  bool destroyed_ = false;
};

// protocolVersion is echoed only when params is an object with a string member of exactly that
// name. A missing, null, array or string params, a wrong type, or a differently cased key all give
// "2025-06-18", while an empty or odd string is echoed unchanged.
TEST_F(McpLoopTest, InitializeChoosesTheProtocolVersion) {
  const struct {
    const char* params;  // the "params" member's text, or "" for none
    const char* version;
  } cases[] = {
      {"", "2025-06-18"},
      {",\"params\":null", "2025-06-18"},
      {",\"params\":[1]", "2025-06-18"},
      {",\"params\":\"2024-11-05\"", "2025-06-18"},
      {",\"params\":{}", "2025-06-18"},
      {",\"params\":{\"protocolVersion\":5}", "2025-06-18"},
      {",\"params\":{\"protocolVersion\":null}", "2025-06-18"},
      {",\"params\":{\"protocolVersion\":{}}", "2025-06-18"},
      {",\"params\":{\"ProtocolVersion\":\"x\"}", "2025-06-18"},
      {",\"params\":{\"protocolVersion\":\"2024-11-05\"}", "2024-11-05"},
      {",\"params\":{\"protocolVersion\":\"\"}", ""},
      {",\"params\":{\"protocolVersion\":\" weird \",\"capabilities\":{}}", " weird "},
  };
  for (const auto& c : cases) {
    const std::string out = run(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize")") + c.params + "}\n");
    // The whole initialize answer is compared byte for byte, so the instructions text and
    // serverInfo are pinned too.
    EXPECT_EQ(out, std::string(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)") +
                       R"("instructions":")" + std::string(SERVER_INSTRUCTIONS) + R"(","protocolVersion":")" +
                       c.version + R"(","serverInfo":{"name":"korvane-spotra","version":"0.1.0"}}})" + "\n")
        << c.params;
  }
}

TEST_F(McpLoopTest, ToolsListIsTheCatalogue) {
  const std::string out = run(R"({"id":"a","method":"tools/list","params":{"cursor":"x"}})"
                              "\n"
                              R"({"id":"b","method":"tools/list"})"
                              "\n");
  // The two answers differ only in id, so comparing from "jsonrpc" on shows that the cursor param
  // changes nothing.
  const size_t split = out.find('\n');
  const std::string first = out.substr(0, split);
  // out is first + "\n" + second + "\n": the length size - (split + 1) - 1 drops the final
  // newline.
  const std::string second = out.substr(split + 1, out.size() - split - 2);
  EXPECT_EQ(first.substr(first.find("\"jsonrpc\"")), second.substr(second.find("\"jsonrpc\"")));
  const json answer = *parse_json_value(first);
  const json& tools = answer["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "find_objects");
  EXPECT_EQ(tools[1]["name"], "cut_out_object");
  // The exact written form of the cut_out_object schema: sorted keys, "required" in its own order.
  EXPECT_NE(
      first.find(R"({"description":"Cut an object out of an image from a short text description and save it as a )"
                 R"(cropped PNG with a transparent background. One file is written per found instance. Returns the )"
                 R"(output paths. The original file is never modified.","inputSchema":{"properties":{"min_score":)"
                 R"({"description":"Confidence cutoff 0-1. Default 0.5.","type":"number"},"object":{"description":)"
                 R"("What to cut out, in a few words.","type":"string"},"output_dir":{"description":"Directory for )"
                 R"(the cutout PNGs. Default: next to the image.","type":"string"},"path":{"description":"Absolute )"
                 R"(path of the image (jpg, png, webp, bmp, tiff).","type":"string"},"region":{"description":)"
                 R"("Optional region hint [center_x, center_y, width, height], normalized 0-1, to disambiguate )"
                 R"(which instance is meant.","items":{"type":"number"},"maxItems":4,"minItems":4,"type":"array"}},)"
                 R"("required":["path","object"],"type":"object"},"name":"cut_out_object"})"),
      std::string::npos)
      << first;
  EXPECT_NE(first.find(R"({"description":"Find every instance of an object in an image from a short text )"
                       R"(description (e.g. 'person', 'red car', 'street sign'). Returns each instance's confidence )"
                       R"(score and pixel bounding box. Nothing is written or uploaded.","inputSchema":{"properties":)"
                       R"({"min_score":{"description":"Confidence cutoff 0-1. Default 0.5.","type":"number"},)"
                       R"("object":{"description":"What to find, in a few words.","type":"string"},"path":)"
                       R"({"description":"Absolute path of the image (jpg, png, webp, bmp, tiff).","type":"string"}},)"
                       R"("required":["path","object"],"type":"object"},"name":"find_objects"})"),
            std::string::npos);
  // Description lengths in bytes are pinned, so any edit to the catalogue texts must update these
  // numbers too.
  EXPECT_EQ(tool_catalogue()[0].description.size(), 214u);
  EXPECT_EQ(tool_catalogue()[1].description.size(), 222u);
}

TEST_F(McpLoopTest, ToolCallsReachTheHandlerWithTheirArguments) {
  const std::string out = run(
      R"({"id":1,"method":"tools/call","params":{"name":"find_objects"}})"
      "\n"
      R"({"id":2,"method":"tools/call","params":{"name":"cut_out_object","arguments":null}})"
      "\n"
      R"({"id":3,"method":"tools/call","params":{"name":"cut_out_object","arguments":["a"]}})"
      "\n"
      R"({"id":4,"method":"tools/call","params":{"name":"find_objects","arguments":{"path":"/x","b":{"z":1,"a":2}}}})"
      "\n",
      {false, ""});
  // Arguments reach the handler as sent. A missing member becomes an empty object, while null and
  // an array pass unchanged, since the loop does not check that they are objects.
  ASSERT_EQ(calls_.size(), 4u);
  EXPECT_EQ(calls_[0].name, "find_objects");
  EXPECT_EQ(calls_[0].arguments, json::object());
  EXPECT_EQ(calls_[1].arguments, json(nullptr));
  EXPECT_EQ(calls_[2].arguments, json::array({"a"}));
  // json equality ignores member order, so the nested {"z":1,"a":2} matches however it was stored.
  EXPECT_EQ(calls_[3].arguments, json::parse(R"({"path":"/x","b":{"z":1,"a":2}})"));
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"","type":"text"}],"isError":false}})"
            "\n");
}

// Each case fails the name match, so the answer is -32602 and the handler never runs.
TEST_F(McpLoopTest, UnknownToolsNeverReachTheHandler) {
  const struct {
    const char* params;
    const char* message;
  } cases[] = {
      {"", "unknown tool: "},
      {R"(,"params":null)", "unknown tool: "},
      {R"(,"params":[])", "unknown tool: "},
      {R"(,"params":{"arguments":{}})", "unknown tool: "},
      {R"(,"params":{"name":5})", "unknown tool: "},
      {R"(,"params":{"name":{}})", "unknown tool: "},
      {R"(,"params":{"name":""})", "unknown tool: "},
      {R"(,"params":{"name":"Find_objects"})", "unknown tool: Find_objects"},
      {R"(,"params":{"name":"find_objects "})", "unknown tool: find_objects "},
      {R"(,"params":{"name":"find-objects"})", "unknown tool: find-objects"},
  };
  // A name that is missing or not a string is taken as "", so the message ends at the colon;
  // matching is exact and case-sensitive.
  for (const auto& c : cases) {
    const std::string out = run(std::string(R"({"id":"s","method":"tools/call")") + c.params + "}\n");
    EXPECT_EQ(out, std::string(R"({"error":{"code":-32602,"message":")") + c.message +
                       R"("},"id":"s","jsonrpc":"2.0"})" + "\n")
        << c.params;
  }
  // calls_ spans all ten runs, so this proves that no case at all reached the handler.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(McpLoopTest, HandlerResultsBecomeToolResults) {
  EXPECT_EQ(run(R"({"id":1,"method":"tools/call","params":{"name":"find_objects"}})"
                "\n",
                {true, "bad \"path\"\n\\ \xC3\xA9"}),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"bad \"path\"\n\\ )"
            "\xC3\xA9"
            R"(","type":"text"}],"isError":true}})"
            "\n");
  // A handler text that is not valid UTF-8 (a path from the environment, say) still makes a UTF-8
  // line: each bad sequence shows as U+FFFD.
  EXPECT_EQ(run(R"({"id":1,"method":"tools/call","params":{"name":"find_objects"}})"
                "\n",
                {true, "model file not found: /m\xFF\xC3/x"}),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"model file not found: /m)"
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            R"(/x","type":"text"}],"isError":true}})"
            "\n");
  // A failure escaping the handler still gets an answer and the server goes on.
  EXPECT_EQ(run(R"({"id":1,"method":"tools/call","params":{"name":"find_objects"}})"
                "\n"
                R"({"id":2,"method":"ping"})"
                "\n",
                {false, "throw"}),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"internal error: boom","type":"text"}],)"
            R"("isError":true}})"
            "\n"
            R"({"id":2,"jsonrpc":"2.0","result":{}})"
            "\n");
}

TEST_F(McpLoopTest, NotificationsAreNeitherRunNorAnswered) {
  // Three lines are dropped: one with no id, one with a null id, and a top-level array, which has
  // no id member and so is neither run as a batch nor answered.
  EXPECT_EQ(run(R"({"method":"tools/call","params":{"name":"find_objects"}})"
                "\n"
                R"({"id":null,"method":"tools/call","params":{"name":"find_objects"}})"
                "\n"
                R"([{"id":1,"method":"tools/call","params":{"name":"find_objects"}}])"
                "\n"),
            "");
  EXPECT_TRUE(calls_.empty());
}

// Empty input writes nothing, and the handler is already destroyed when run_mcp_loop returns,
// because the loop resets it before returning.
TEST_F(McpLoopTest, HandlerIsReleasedWhenInputEnds) {
  EXPECT_EQ(run(""), "");
  EXPECT_TRUE(destroyed_);
}

}  // namespace
}  // namespace spotra::mcp
