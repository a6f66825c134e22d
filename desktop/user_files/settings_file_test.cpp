#include "desktop/user_files/settings_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/json.h"
#include "common/testing/status_matchers.h"
#include "desktop/testing/fake_app.h"

namespace spotra {
namespace {

using testing::FakeServices;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// `levels` arrays one inside the other.
std::string deep_arrays(int levels) {
  return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
}

TEST(ParseSettings, AcceptedFiles) {
  struct Case {
    std::string bytes;
    std::optional<std::string> gpu;
  } cases[] = {
      {"{\n  \"gpu\": \"off\"\n}", "off"},
      {"{\"gpu\":\"auto\"}", "auto"},
      {"{\"gpu\":null}", std::nullopt},
      {"{}", std::nullopt},
      {" \t\r\n{\"gpu\":\"off\"} \t\r\n", "off"},
      {"{\"gpu\":\"off\",\"theme\":{\"a\":[1,2.5,null,true]}}", "off"},
      {"{\"other\":1,\"other\":2,\"gpu\":\"Off\"}", "Off"},  // only gpu must be unique
      {"{\"gpu\":\" off \"}", " off "},
      {"{\"gpu\":\"\\u00e9\\n\"}", "\xC3\xA9\n"},
      {"{\"nested\":{\"gpu\":1,\"gpu\":2}}", std::nullopt},  // gpu inside another value is just data
      {"{\"gpu\":\"off\",\"x\":" + deep_arrays(JSON_MAX_NESTING - 1) + "}", "off"},  // nested to the limit
  };
  for (const Case& c : cases) {
    auto parsed = parse_settings(c.bytes);
    ASSERT_TRUE(parsed.has_value()) << c.bytes;
    EXPECT_EQ(parsed->gpu, c.gpu) << c.bytes;
  }
}

TEST(ParseSettings, RejectedFiles) {
  const std::string cases[] = {
      "",
      "\xEF\xBB\xBF{\"gpu\":\"off\"}",  // byte-order mark
      "{\"gpu\":\"off\"}x",             // stray byte after the object
      "{\"gpu\":\"off\"}\f",            // form feed is no JSON white space
      "{\"gpu\":\"off\",\"gpu\":\"auto\"}",
      "{\"gpu\":\"off\",\"gpu\":null}",
      "{\"gpu\":1}",
      "{\"gpu\":true}",
      "{\"gpu\":[\"off\"]}",
      "{\"gpu\":{}}",
      "\"off\"",
      "null",
      "[]",
      "42",
      "{\"gpu\":\"off\"",
      "{\"gpu\":\"\xFF\"}",  // invalid UTF-8 in a string
      "{\"gpu\":\"off\",\"x\":tru}",
      "{\"gpu\":\"off\",}",
      "{\"gpu\":\"off\"}{}",
      std::string("{\"gpu\":\"off\"}\0", 14),  // a NUL byte after the object is a stray byte too
      std::string("{\"gpu\":\"off\"} \0junk", 19),
      std::string("{}\n\0", 4),
      "{\"gpu\":\"off\",\"x\":" + deep_arrays(JSON_MAX_NESTING) + "}",  // one level past the limit
      "{\"gpu\":\"off\",\"x\":" + deep_arrays(100000) + "}",
  };
  for (const std::string& bytes : cases) EXPECT_FALSE(parse_settings(bytes).has_value()) << bytes;
}

TEST(SettingsFile, FileTextIsExact) {
  EXPECT_EQ(settings_file_text({"off"}), "{\n  \"gpu\": \"off\"\n}");
  EXPECT_EQ(settings_file_text({}), "{\n  \"gpu\": null\n}");
  EXPECT_EQ(settings_file_text({std::string("a\"b\\c\n\x01\xC3\xA9/")}),
            "{\n  \"gpu\": \"a\\\"b\\\\c\\n\\u0001\xC3\xA9/\"\n}");
}

TEST(SettingsFile, SaveCreatesTheFolderAndLoadReadsItBack) {
  FakeServices services;
  ASSERT_FALSE(std::filesystem::exists(services.config_dir()));
  for (const char* gpu : {"off", "OFF", " off", "auto"}) {
    ASSERT_OK(save_settings(services, {gpu}));
    EXPECT_EQ(read_text(services.config_dir() / "settings.json"), "{\n  \"gpu\": \"" + std::string(gpu) + "\"\n}");
    EXPECT_EQ(load_settings(services).gpu, gpu);
  }
  ASSERT_OK(save_settings(services, {}));
  EXPECT_EQ(read_text(services.config_dir() / "settings.json"), "{\n  \"gpu\": null\n}");
  EXPECT_EQ(load_settings(services), Settings{});
  // Nothing but the file is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(services.config_dir()), {}), 1);
}

TEST(SettingsFile, LoadGivesDefaultsOnEveryProblem) {
  FakeServices services;
  const auto path = services.config_dir() / "settings.json";
  EXPECT_EQ(load_settings(services), Settings{});  // no file
  write_text(path, "{\"gpu\":\"off\"} trailing");
  EXPECT_EQ(load_settings(services), Settings{});
  EXPECT_EQ(read_text(path), "{\"gpu\":\"off\"} trailing");  // not repaired
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);  // a folder of that name
  EXPECT_EQ(load_settings(services), Settings{});
  services.fail_folders("no home");
  EXPECT_EQ(load_settings(services), Settings{});
  EXPECT_EQ(settings_path(services), std::nullopt);
}

TEST(SettingsFile, SaveFailures) {
  {
    FakeServices services;
    services.fail_folders("no home");
    EXPECT_ERROR_TEXT(save_settings(services, {"off"}), "cannot resolve the app config directory");
  }
  {
    FakeServices services;  // a file where the configuration folder should be
    write_text(services.config_dir(), "x");
    const Status saved = save_settings(services, {"off"});
    EXPECT_TRUE(saved.message() == "File exists (os error 17)" || saved.message() == "Not a directory (os error 20)")
        << saved.message();
  }
  {
    FakeServices services;  // a folder where the file should be: the save fails and nothing is lost
    std::filesystem::create_directories(services.config_dir() / "settings.json" / "keep");
    EXPECT_ERROR_TEXT(save_settings(services, {"off"}), "Is a directory (os error 21)");
    EXPECT_TRUE(std::filesystem::is_directory(services.config_dir() / "settings.json" / "keep"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(services.config_dir()), {}), 1);
  }
}

// A failed save keeps the previous file whole: the new text is written beside it and renamed over.
TEST(SettingsFile, SaveReplacesTheFileWholeNeverInPlace) {
  FakeServices services;
  ASSERT_OK(save_settings(services, {"off"}));
  const auto path = services.config_dir() / "settings.json";
  std::filesystem::create_hard_link(path, services.root() / "old-link");
  ASSERT_OK(save_settings(services, {"auto"}));
  // The old inode still holds the old bytes: the file was replaced by a rename, not rewritten.
  EXPECT_EQ(read_text(services.root() / "old-link"), "{\n  \"gpu\": \"off\"\n}");
  EXPECT_EQ(read_text(path), "{\n  \"gpu\": \"auto\"\n}");
}

}  // namespace
}  // namespace spotra
