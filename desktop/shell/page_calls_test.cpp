/*
 * Drives PageCalls through its dispatch entry with a fake platform and a fixture command handler,
 * and checks the reply each page message gets. A message reaches the program's handler only when
 * it parses within the depth and size limits and passes the window and origin check. Shell
 * services answer from the fake platform, and dialog services answer later, through callbacks the
 * test fires itself. The fixture keeps each call's reply list in a shared vector, so answers that
 * arrive after dispatch returns can still be read. The last tests check the dialog filter and
 * answer helpers on their own.
 */
#include "desktop/shell/page_calls.h"

#include <gtest/gtest.h>

#include <deque>

#include "common/json.h"

namespace spotra {
namespace {

// The page address that calls are granted to in these tests; it is the own origin followed by a
// path.
constexpr std::string_view PAGE = "spotra://localhost/index.html";

// Dialogs stay pending until the test answers them, like a user would.
class FakePlatform : public ShellPlatform {
 public:
  // Open and save callbacks share one queue in call order, so pending[i] is the i-th dialog the
  // test opened, whatever its kind.
  void open_dialog(const OpenDialogOptions& options, std::function<void(DialogResult)> done) override {
    open_options.push_back(options);
    pending.push_back(std::move(done));
  }
  void save_dialog(const SaveDialogOptions& options, std::function<void(DialogResult)> done) override {
    save_options.push_back(options);
    pending.push_back(std::move(done));
  }
  void message_dialog(const std::string& message, const std::optional<std::string>&,
                      std::function<void()> done) override {
    // done is called at once, so dialog:message settles inside dispatch and call() already sees
    // its reply.
    messages.push_back(message);
    done();
  }
  Status open_url(const std::string& url) override {
    opened.push_back(url);
    return Status();
  }
  // Fixed sizes let window:inner-size be compared with a literal reply.
  Size inner_size() override { return {1100, 760}; }
  Size outer_size() override { return {1100, 797}; }
  std::string title() override { return "Korvane Spotra"; }
  bool is_maximized() override { return maximized; }
  // Flipping the flag lets window:is-maximized read back the change.
  void toggle_maximize() override { maximized = !maximized; }

  std::vector<OpenDialogOptions> open_options;
  std::vector<SaveDialogOptions> save_options;
  std::deque<std::function<void(DialogResult)>> pending;
  std::vector<std::string> messages;
  std::vector<std::string> opened;
  bool maximized = false;
};

class PageCallsTest : public ::testing::Test {
 protected:
  // The handler logs every program command with its args in compact form. It answers get_status
  // with fixed JSON and fails segment_text. For any other name it returns nullopt, which the tests
  // expect to come back as a "command ... not found" rejection.
  PageCallsTest()
      : calls_(
            [this](std::string_view name, const nlohmann::json& args) -> std::optional<Result<std::string>> {
              commands_.emplace_back(name, dump_compact(args));
              if (name == "get_status")
                return Result<std::string>(R"({"state":"loading","message":null,"device":null})");
              if (name == "segment_text") return Result<std::string>(Status::invalid_argument("empty prompt"));
              return std::nullopt;
            },
            platform_, AppIdentity{"Korvane Spotra", "0.2.0", "com.korvane.spotra"}) {}

  // Dispatches and gives the replies given so far for this call (none while a dialog is open).
  std::vector<PageReply> call(std::string_view message, std::string_view label = "main", std::string_view uri = PAGE) {
    // Shared, so a dialog answered after dispatch returns still appends to a list the test can
    // reach through last_.
    auto replies = std::make_shared<std::vector<PageReply>>();
    calls_.dispatch(message, label, uri, [replies](PageReply r) { replies->push_back(std::move(r)); });
    last_ = replies;
    // A copy taken now. It is empty while a dialog is pending, and later answers show only through
    // last_.
    return *replies;
  }

  FakePlatform platform_;
  std::vector<std::pair<std::string, std::string>> commands_;
  PageCalls calls_;
  std::shared_ptr<std::vector<PageReply>> last_;
};

// A handler error becomes a rejection carrying only its message. The args reach the handler
// re-serialised in compact form.
TEST_F(PageCallsTest, ProgramCommandsAnswerAndRejectWithPlainText) {
  EXPECT_EQ(call(R"({"cmd":"get_status","args":{}})"),
            std::vector{resolve_reply(R"({"state":"loading","message":null,"device":null})")});
  EXPECT_EQ(call(R"({"cmd":"segment_text","args":{"text":"  "}})"), std::vector{reject_reply("empty prompt")});
  EXPECT_EQ(commands_.back(), (std::pair<std::string, std::string>{"segment_text", R"({"text":"  "})"}));
  EXPECT_EQ(call(R"({"cmd":"no_such"})"), std::vector{reject_reply("command no_such not found")});
  EXPECT_EQ(commands_.back().second, "{}");  // absent args arrive as an empty object
}

TEST_F(PageCallsTest, BrokenMessagesAreRejectedNotThrown) {
  // Empty text, a non-object, truncated JSON, a missing or non-string cmd, and null each get
  // exactly one rejection instead of an exception.
  for (const char* bad : {"", "[]", "{", R"({"args":{}})", R"({"cmd":5})", "null"}) {
    auto r = call(bad);
    ASSERT_EQ(r.size(), 1u) << bad;
    EXPECT_FALSE(r[0].resolved) << bad;
  }
  // A service with a wrongly typed argument is refused before the platform opens anything, so no
  // callback is queued.
  auto r = call(R"({"cmd":"dialog:open","args":{"multiple":"yes"}})");
  EXPECT_EQ(r, std::vector{reject_reply("invalid args `multiple` for command `dialog:open`: expected a boolean")});
  EXPECT_TRUE(platform_.pending.empty());
}

// A message nested tens of thousands deep, or beyond the size limit, is refused unread with one
// plain rejection; the next call is answered as usual.
TEST_F(PageCallsTest, MessagesBeyondTheLimitsAreRejectedUnread) {
  // The message is the outer object, then args, then the arrays, so nested(d) is d + 2 levels
  // deep.
  const auto nested = [](int depth) {
    return R"({"cmd":"get_status","args":{"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  const std::string deep_rejection =
      "invalid page message: nested deeper than " + std::to_string(MAX_PAGE_MESSAGE_DEPTH) + " levels";
  const std::string size_rejection =
      "invalid page message: larger than " + std::to_string(MAX_PAGE_MESSAGE_BYTES) + " bytes";
  const std::string big_text(MAX_PAGE_MESSAGE_BYTES, 'a');
  // Since nested(d) is d + 2 levels, MAX - 2 gives exactly MAX levels and is accepted, while MAX -
  // 1 is one level too deep. The wrapper around x adds 36 bytes, so MAX bytes of text overflows
  // the limit, while MAX - 100 bytes stays 64 bytes under it. Brackets inside a string do not
  // count as depth, even after an escaped quote.
  const struct {
    std::string message;
    std::string rejection;  // empty: accepted
  } cases[] = {
      {nested(30000), deep_rejection},
      {nested(MAX_PAGE_MESSAGE_DEPTH - 2), ""},  // the message and its args are two levels
      {nested(MAX_PAGE_MESSAGE_DEPTH - 1), deep_rejection},
      {R"({"cmd":"get_status","args":{"x":")" + std::string(30000, '[') + R"("}})", ""},  // brackets in a string
      {R"({"cmd":"get_status","args":{"x":"\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["}})", ""},
      {R"({"cmd":"get_status","args":{"x":")" + big_text + R"("}})", size_rejection},
      {R"({"cmd":"get_status","args":{"x":")" + big_text.substr(100) + R"("}})", ""},
  };
  for (const auto& c : cases) {
    // Cleared each round, so an empty log proves that a refused message did not reach the handler.
    commands_.clear();
    auto replies = call(c.message);
    ASSERT_EQ(replies.size(), 1u) << c.message.substr(0, 80);
    if (c.rejection.empty()) {
      EXPECT_TRUE(replies[0].resolved) << c.message.substr(0, 80) << ": " << replies[0].text;
      EXPECT_EQ(commands_.size(), 1u);
    } else {
      EXPECT_EQ(replies[0], reject_reply(c.rejection)) << c.message.substr(0, 80);
      EXPECT_TRUE(commands_.empty());
    }
  }
  // After every refusal, the next ordinary message is still answered.
  EXPECT_TRUE(call(R"({"cmd":"get_status"})")[0].resolved);
}

// Three cases are refused: a page from another origin, a host that only starts with localhost, and
// the right page in another window. Each gets the ACL text for program commands as well as
// services, and the handler log stays empty.
TEST_F(PageCallsTest, ForeignPagesAndWindowsAreRefusedEverything) {
  for (auto [label, uri] : {std::pair{"main", "https://example.com/"},
                            {"main", "spotra://localhostx/"},
                            {"other", "spotra://localhost/index.html"}}) {
    EXPECT_EQ(call(R"({"cmd":"get_status"})", label, uri),
              std::vector{reject_reply("Command get_status not allowed by ACL")});
    EXPECT_EQ(call(R"({"cmd":"dialog:open"})", label, uri),
              std::vector{reject_reply("Command dialog:open not allowed by ACL")});
  }
  EXPECT_TRUE(commands_.empty());
}

TEST_F(PageCallsTest, ServicesOutsideTheGrantsAreRefused) {
  // Each of these names is refused with the ACL text, and nothing reaches open_url.
  for (const char* service : {"clipboard:write-text", "clipboard:read-text", "opener:open-path", "dialog:confirm",
                              "window:set-title", "window:close"}) {
    EXPECT_EQ(call(std::string(R"({"cmd":")") + service + R"(","args":{}})"),
              std::vector{reject_reply(std::string("Command ") + service + " not allowed by ACL")});
  }
  EXPECT_TRUE(platform_.opened.empty());
}

TEST_F(PageCallsTest, DialogsAnswerLaterWithPathsOrNull) {
  // The dialog calls give no reply at dispatch; their answers come only when the test fires the
  // queued callbacks.
  EXPECT_TRUE(call(R"({"cmd":"dialog:open","args":{"multiple":false,"directory":false,
      "filters":[{"name":"Images","extensions":["png","jpg"]}],"title":"Open"}})")
                  .empty());
  auto single = last_;
  ASSERT_EQ(platform_.open_options.size(), 1u);
  EXPECT_EQ(platform_.open_options[0].filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));
  EXPECT_EQ(platform_.open_options[0].title, "Open");

  call(R"({"cmd":"dialog:open","args":{"multiple":true}})");
  auto many = last_;
  call(R"({"cmd":"dialog:save","args":{"defaultPath":"/home/u/cut.png","filters":[]}})");
  auto save = last_;
  EXPECT_EQ(platform_.save_options[0].default_path, "/home/u/cut.png");

  // Callbacks fire in queue order. The single open gets a JSON string with its quotes escaped, the
  // multiple open gets an array, and the cancelled save gets null.
  platform_.pending[0](std::vector<std::string>{"/home/u/a \"b\".png"});
  platform_.pending[1](std::vector<std::string>{"/x/1.png", "/x/2.png"});
  platform_.pending[2](std::nullopt);
  EXPECT_EQ(*single, std::vector{resolve_reply(R"("/home/u/a \"b\".png")")});
  EXPECT_EQ(*many, std::vector{resolve_reply(R"(["/x/1.png","/x/2.png"])")});
  EXPECT_EQ(*save, std::vector{resolve_reply("null")});

  // dialog:message answers null at once because the fake calls done during the call.
  EXPECT_EQ(call(R"({"cmd":"dialog:message","args":{"message":"hi"}})"), std::vector{resolve_reply("null")});
  EXPECT_EQ(platform_.messages, std::vector<std::string>{"hi"});
}

// The page that opened a dialog is gone when the user answers it: the answer goes to the
// orphaned-pick handler (files, a folder, a file to save to), a cancel goes nowhere, and a dialog
// of the page that is there now answers that page only.
TEST_F(PageCallsTest, AnAnswerForAGonePageIsHandedOn) {
  std::vector<OrphanedPick> orphaned;
  // Registered before any dialog opens, so answers that arrive after page_gone are routed here.
  calls_.set_orphaned_pick_handler([&](OrphanedPick pick) { orphaned.push_back(std::move(pick)); });
  call(R"({"cmd":"dialog:open","args":{"multiple":true}})");
  auto files = last_;
  call(R"({"cmd":"dialog:open","args":{"directory":true}})");
  call(R"({"cmd":"dialog:save","args":{"defaultPath":"cut.png"}})");
  call(R"({"cmd":"dialog:open","args":{}})");
  // Dialogs 0 to 3 belong to the page that is now gone; dialog 4 is opened by the page that
  // replaced it.
  calls_.page_gone();
  call(R"({"cmd":"dialog:open","args":{}})");
  auto current = last_;

  platform_.pending[0](std::vector<std::string>{"/x/1.png", "/x/2.png"});
  platform_.pending[1](std::vector<std::string>{"/out"});
  platform_.pending[2](std::vector<std::string>{"/home/u/cut.png"});
  // A cancel for a gone page is dropped, which is why only three orphaned picks arrive.
  platform_.pending[3](std::nullopt);
  platform_.pending[4](std::vector<std::string>{"/x/3.png"});
  ASSERT_EQ(orphaned.size(), 3u);
  EXPECT_EQ(orphaned[0].kind, OrphanedPick::Kind::kFiles);
  EXPECT_EQ(orphaned[0].paths, (std::vector<std::string>{"/x/1.png", "/x/2.png"}));
  EXPECT_EQ(orphaned[1].kind, OrphanedPick::Kind::kFolder);
  EXPECT_EQ(orphaned[2].kind, OrphanedPick::Kind::kSaveTarget);
  EXPECT_EQ(orphaned[2].paths, std::vector<std::string>{"/home/u/cut.png"});
  // The gone page's call is still settled (WebKit holds it until then); the new page's answer
  // reaches it alone.
  EXPECT_EQ(*files, std::vector{resolve_reply(R"(["/x/1.png","/x/2.png"])")});
  EXPECT_EQ(*current, std::vector{resolve_reply(R"("/x/3.png")")});
}

// Each subscription is announced after its answer, so whatever the shell then sends for that
// event comes after the page holds the subscription; a loaded page starts with none.
TEST_F(PageCallsTest, SubscriptionsAreAnnouncedAfterTheirAnswer) {
  std::vector<std::string> announced;
  calls_.set_subscribed_handler([&](const std::string& event) { announced.push_back(event); });
  std::vector<PageReply> replies;
  // The reply callback checks that nothing has been announced yet, proving that the answer is sent
  // before the announcement.
  calls_.dispatch(R"({"cmd":"event:listen","args":{"event":"spotra:opened"}})", "main", PAGE, [&](PageReply r) {
    EXPECT_TRUE(announced.empty());
    replies.push_back(std::move(r));
  });
  // Subscription ids start at 1.
  EXPECT_EQ(replies, std::vector{resolve_reply("1")});
  EXPECT_EQ(announced, std::vector<std::string>{"spotra:opened"});
  // An empty event name is refused, so no announcement follows.
  call(R"({"cmd":"event:listen","args":{"event":""}})");
  EXPECT_EQ(announced.size(), 1u) << "a refused subscription is not announced";
  // A newly loaded page drops every earlier subscription.
  calls_.page_loaded();
  EXPECT_FALSE(calls_.is_subscribed("spotra:opened"));
}

TEST_F(PageCallsTest, ASaveDialogPathHoldingANulIsRefused) {
  const std::string message = R"({"cmd":"dialog:save","args":{"defaultPath":"/home/u/nuldir\u0000/x.png"}})";
  EXPECT_EQ(call(message), std::vector{reject_reply("invalid args `defaultPath` for command `dialog:save`: a path "
                                                    "must not contain a NUL character")});
  EXPECT_TRUE(platform_.save_options.empty());
}

TEST_F(PageCallsTest, OpenUrlFollowsTheLinkScope) {
  // Only addresses inside the link scope reach open_url; a mail link is refused with its address
  // in the text.
  EXPECT_EQ(call(R"({"cmd":"opener:open-url","args":{"url":"https://korvane.com/"}})"),
            std::vector{resolve_reply("null")});
  EXPECT_EQ(call(R"({"cmd":"opener:open-url","args":{"url":"mailto:a@b.c"}})"),
            std::vector{reject_reply("Not allowed to open url mailto:a@b.c")});
  EXPECT_EQ(platform_.opened, std::vector<std::string>{"https://korvane.com/"});
}

TEST_F(PageCallsTest, SubscriptionsAndWindowAndAppServices) {
  // Ids count up with each subscription, and unlistening one leaves the other in place.
  EXPECT_EQ(call(R"({"cmd":"event:listen","args":{"event":"spotra:status"}})"), std::vector{resolve_reply("1")});
  EXPECT_EQ(call(R"({"cmd":"event:listen","args":{"event":"shell:drop"}})"), std::vector{resolve_reply("2")});
  EXPECT_TRUE(calls_.is_subscribed("spotra:status"));
  EXPECT_EQ(call(R"({"cmd":"event:unlisten","args":{"event":"spotra:status","id":1}})"),
            std::vector{resolve_reply("null")});
  EXPECT_FALSE(calls_.is_subscribed("spotra:status"));
  EXPECT_TRUE(calls_.is_subscribed("shell:drop"));

  EXPECT_EQ(call(R"({"cmd":"window:inner-size"})"), std::vector{resolve_reply(R"({"width":1100,"height":760})")});
  EXPECT_EQ(call(R"({"cmd":"window:title"})"), std::vector{resolve_reply(R"("Korvane Spotra")")});
  // The fake flips its flag, so the next query reads true.
  call(R"({"cmd":"window:toggle-maximize"})");
  EXPECT_EQ(call(R"({"cmd":"window:is-maximized"})"), std::vector{resolve_reply("true")});
  EXPECT_EQ(call(R"({"cmd":"app:version"})"), std::vector{resolve_reply(R"("0.2.0")")});
  EXPECT_EQ(call(R"({"cmd":"app:identifier"})"), std::vector{resolve_reply(R"("com.korvane.spotra")")});
}

// Each letter becomes a bracket holding its lower and upper case. Digits and dots stay as they
// are, and glob characters are bracketed so they match only themselves.
TEST(DialogFilter, PatternsMatchAnyLetterCase) {
  EXPECT_EQ(case_insensitive_pattern("png"), "*.[pP][nN][gG]");
  EXPECT_EQ(case_insensitive_pattern("JPG"), "*.[jJ][pP][gG]");
  EXPECT_EQ(case_insensitive_pattern("tar.gz2"), "*.[tT][aA][rR].[gG][zZ]2");
  EXPECT_EQ(case_insensitive_pattern("a*?["), "*.[aA][*][?][[]");
}

TEST(DialogFilter, ATypedNameWithoutExtensionGetsTheOneFiltersFirst) {
  // The single filter's first extension is added only when the chosen name has none; a leading dot
  // or a dot in a folder name does not count. An existing extension is kept. Two filters, a "*"
  // extension, or no extensions add nothing.
  const std::vector<FileFilter> png{{"PNG image", {"png", "PNG"}}};
  const struct {
    std::string chosen;
    std::vector<FileFilter> filters;
    std::string answer;
  } cases[] = {
      {"/home/u/cutout", png, "/home/u/cutout.png"},
      {"/home/u/cut out", png, "/home/u/cut out.png"},
      {"/home/u/.hidden", png, "/home/u/.hidden.png"},
      {"/home/u/my.folder/cutout", png, "/home/u/my.folder/cutout.png"},
      {"/home/u/cutout.png", png, "/home/u/cutout.png"},
      {"/home/u/cutout.PNG", png, "/home/u/cutout.PNG"},
      {"/home/u/cutout.jpg", png, "/home/u/cutout.jpg"},  // the user chose another format
      {"/home/u/cutout", {}, "/home/u/cutout"},
      {"/home/u/cutout", {{"PNG", {"png"}}, {"JPEG", {"jpg"}}}, "/home/u/cutout"},
      {"/home/u/cutout", {{"All", {"*"}}}, "/home/u/cutout"},
      {"/home/u/cutout", {{"None", {}}}, "/home/u/cutout"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_filter_extension(c.chosen, c.filters), c.answer) << c.chosen;
}

// A cancel and an empty pick both give null. The multiple flag chooses an array over a single
// string, and a byte that is not valid UTF-8 is replaced rather than failing the answer.
TEST(DialogAnswer, Encodings) {
  EXPECT_EQ(dialog_answer_json(std::nullopt, false), "null");
  EXPECT_EQ(dialog_answer_json(std::nullopt, true), "null");
  EXPECT_EQ(dialog_answer_json(std::vector<std::string>{}, false), "null");
  EXPECT_EQ(dialog_answer_json(std::vector<std::string>{"/a"}, true), R"(["/a"])");
  EXPECT_EQ(dialog_answer_json(std::vector<std::string>{"/\xff"}, false), "\"/\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace spotra
