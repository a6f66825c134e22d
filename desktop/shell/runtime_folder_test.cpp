#include "desktop/shell/runtime_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "common/testing/map_environment.h"
#include "desktop/shell/instance_guard.h"

namespace spotra {
namespace {
namespace fs = std::filesystem;

constexpr char ID[] = "com.example.t";

// Sets or clears the immutable flag of `path`; false where the file system or the user cannot.
bool set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

class RuntimeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("spotra_runtime_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms::owner_all);
    own_existed_ = fs::exists(private_runtime_folder());
  }
  void TearDown() override {
    set_immutable(root_ / "immutable", false);
    fs::remove_all(root_);
    // The private folder is the program's own in the real /tmp: one that a test made goes again
    // (when still empty).
    std::error_code ec;
    if (!own_existed_) fs::remove(private_runtime_folder(), ec);
  }
  fs::path root_;
  bool own_existed_ = false;
};

struct FolderCase {
  const char* name;
  // Lays the folder out below `root` and gives its path; an empty path skips the case.
  std::function<fs::path(const fs::path& root)> make;
  const char* web_error;    // nullptr: the web view's helpers can use it
  const char* guard_error;  // nullptr: the guard can use it
};

TEST_F(RuntimeFolderTest, WhichFoldersServeTheWebViewAndTheGuard) {
  const bool root_user = ::getuid() == 0;
  const FolderCase cases[] = {
      {"a folder of the user", [](const fs::path& r) { return fs::create_directory(r / "ok"), r / "ok"; }, nullptr,
       nullptr},
      {"a relative path", [](const fs::path&) { return fs::path("run"); }, "is not an absolute path",
       "is not an absolute path"},
      {"a missing folder whose parent exists", [](const fs::path& r) { return r / "new"; }, "does not exist", nullptr},
      {"a missing parent", [](const fs::path& r) { return r / "missing" / "run"; }, "does not exist",
       "cannot be made: its parent folder does not exist"},
      {"a regular file",
       [](const fs::path& r) {
         std::ofstream(r / "file") << "x";
         return r / "file";
       },
       "is not a folder", "is not a folder"},
      {"a link to a folder of the user",
       [](const fs::path& r) {
         fs::create_directory(r / "target");
         fs::create_directory_symlink(r / "target", r / "link");
         return r / "link";
       },
       nullptr, "is a link"},
      {"a folder others may write",
       [](const fs::path& r) {
         fs::create_directory(r / "open");
         fs::permissions(r / "open", fs::perms::all);
         return r / "open";
       },
       nullptr, "can be written by other users"},
      {"a folder of another user",
       [root_user](const fs::path& r) {
         if (!root_user) return fs::path();
         fs::create_directory(r / "foreign");
         EXPECT_EQ(::chown((r / "foreign").c_str(), 12345, 12345), 0);
         return r / "foreign";
       },
       "belongs to another user", "belongs to another user"},
      {"an immutable folder",
       [](const fs::path& r) {
         fs::create_directory(r / "immutable");
         return set_immutable(r / "immutable", true) ? r / "immutable" : fs::path();
       },
       "cannot be written: Operation not permitted (os error 1)",
       "cannot be written: Operation not permitted (os error 1)"},
      {"a read-only folder (the superuser writes it all the same)",
       [root_user](const fs::path& r) {
         if (root_user) return fs::path();
         fs::create_directory(r / "readonly");
         fs::permissions(r / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
         return r / "readonly";
       },
       "cannot be written: Permission denied (os error 13)", "cannot be written: Permission denied (os error 13)"},
      {"a folder at the socket path",
       [](const fs::path& r) {
         fs::create_directories(r / "taken" / (std::string(ID) + ".sock"));
         return r / "taken";
       },
       nullptr, "holds a folder at com.example.t.sock"},
      {"a folder at the lock file's path",
       [](const fs::path& r) {
         fs::create_directories(r / "locked" / (std::string(ID) + ".lock"));
         return r / "locked";
       },
       nullptr, "holds a folder at com.example.t.lock"},
      {"a path too long for a socket",
       [](const fs::path& r) {
         const fs::path deep = r / std::string(100, 'd');
         fs::create_directory(deep);
         return deep;
       },
       nullptr, "is too long a path for a socket"},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = c.make(root_);
    if (folder.empty()) continue;  // not possible for this user or on this file system
    const Status web = check_web_runtime_folder(folder);
    if (c.web_error == nullptr) {
      EXPECT_TRUE(web.ok()) << web.message();
    } else {
      EXPECT_EQ(web.message(), "\"" + folder.string() + "\" " + c.web_error);
    }
    const Status guard = prepare_guard_folder(folder, ID);
    if (c.guard_error == nullptr) {
      EXPECT_TRUE(guard.ok()) << guard.message();
      struct stat st;
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else {
      EXPECT_EQ(guard.message(), "\"" + folder.string() + "\" " + c.guard_error);
    }
  }
  // A folder the guard makes is the user's alone.
  struct stat st;
  ASSERT_EQ(::stat((root_ / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The web view's sandbox lays its own /var/tmp over the real one: a runtime folder there, by path
// or through a link, is refused for the web view (its bus proxy would fail and end the program).
TEST_F(RuntimeFolderTest, AFolderInVarTmpDoesNotServeTheWebView) {
  const fs::path var = fs::path("/var/tmp") / ("spotra_runtime_" + std::to_string(::getpid()));
  fs::create_directories(var / "run");
  fs::create_directory_symlink(var / "run", root_ / "to-var");
  const std::string why = " lies in /var/tmp, which the web view's sandbox replaces";
  for (const fs::path& folder : {var / "run", root_ / "to-var", fs::path("/var/tmp"), fs::path("/var/tmp/../tmp/")}) {
    EXPECT_EQ(check_web_runtime_folder(folder).message(), "\"" + folder.string() + "\"" + why) << folder;
  }
  MapEnvironment env(std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", (var / "run").string()}});
  const Result<WebRuntimeFolder> chosen = choose_web_runtime_folder(env);
  fs::remove_all(var);
  ASSERT_TRUE(chosen.ok()) << chosen.message();
  EXPECT_EQ(chosen->replacement, private_runtime_folder());
  EXPECT_EQ(chosen->reason, "XDG_RUNTIME_DIR \"" + (var / "run").string() + "\"" + why);
  // Beside it, and below /tmp, a folder serves.
  EXPECT_TRUE(check_web_runtime_folder(root_).ok()) << root_;
}

TEST(RuntimeFolder, GuardCandidates) {
  const fs::path own = private_runtime_folder();
  EXPECT_EQ(own, "/tmp/spotra-" + std::to_string(::getuid()));
  const struct {
    std::optional<std::string> xdg;
    std::vector<fs::path> expected;
  } cases[] = {
      {std::nullopt, {own}}, {"/run/user/5", {"/run/user/5", own}},        {"relative", {own}}, {"", {own}},
      {own.string(), {own}}, {own.string() + "//", {own.string() + "//"}},
  };
  for (const auto& c : cases) {
    MapEnvironment env;
    if (c.xdg) env.set("XDG_RUNTIME_DIR", *c.xdg);
    EXPECT_EQ(guard_folder_candidates(env), c.expected) << c.xdg.value_or("(unset)");
  }
}

TEST_F(RuntimeFolderTest, TheWebViewGetsThePrivateFolderWhenTheGivenOneCannotServe) {
  std::ofstream(root_ / "file") << "x";
  fs::create_directory(root_ / "ok");
  const fs::path own = private_runtime_folder();
  const struct {
    std::optional<std::string> xdg;
    bool kept;
    const char* reason;  // the reason given when replaced; nullptr: not checked here
  } cases[] = {
      {std::nullopt, false, ""},
      {(root_ / "ok").string(), true, nullptr},
      {(root_ / "made").string(), true, nullptr},  // a missing folder is made, as the guard would
      {"relative/run", false, "XDG_RUNTIME_DIR \"relative/run\" is not an absolute path"},
      {"", false, "XDG_RUNTIME_DIR is empty"},
      {(root_ / "file").string(), false, nullptr},
      {(root_ / "no" / "run").string(), false, nullptr},
  };
  for (const auto& c : cases) {
    const std::string shown = c.xdg.value_or("(unset)");
    MapEnvironment env;
    if (c.xdg) env.set("XDG_RUNTIME_DIR", *c.xdg);
    Result<WebRuntimeFolder> chosen = choose_web_runtime_folder(env);
    ASSERT_TRUE(chosen.ok()) << shown << ": " << chosen.message();
    if (c.kept) {
      EXPECT_FALSE(chosen->replacement) << shown;
      continue;
    }
    ASSERT_TRUE(chosen->replacement) << shown;
    EXPECT_EQ(*chosen->replacement, own) << shown;
    EXPECT_TRUE(check_web_runtime_folder(own).ok()) << shown;
    if (c.reason != nullptr) {
      EXPECT_EQ(chosen->reason, c.reason);
    }
  }
  EXPECT_TRUE(fs::is_directory(root_ / "made"));
  EXPECT_FALSE(fs::exists(root_ / "no"));
  MapEnvironment file_env(std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", (root_ / "file").string()}});
  EXPECT_EQ(choose_web_runtime_folder(file_env)->reason,
            "XDG_RUNTIME_DIR \"" + (root_ / "file").string() + "\" is not a folder");
}

// The guard passes over folders it cannot use, but a usable folder's outcome is final: a lock held
// there by a copy that does not answer is not a reason to run beside it from another folder.
TEST_F(RuntimeFolderTest, TheGuardClaimsInTheFirstUsableFolder) {
  std::ofstream(root_ / "file") << "x";
  fs::create_directories(root_ / "taken" / (std::string(ID) + ".sock"));
  const fs::path first = root_ / "first";
  const fs::path second = root_ / "second";

  auto claimed =
      InstanceClaim::claim_first_usable({root_ / "file", root_ / "taken", first, second}, ID, Handover{"/", {}});
  ASSERT_TRUE(claimed.ok()) << claimed.message();
  EXPECT_EQ(claimed->outcome, InstanceClaim::Outcome::kFirst);
  EXPECT_EQ(claimed->folder, first);
  ASSERT_TRUE(claimed->guard);
  EXPECT_TRUE(fs::is_socket(first / (std::string(ID) + ".sock")));
  EXPECT_FALSE(fs::exists(second));
  // Nothing was left in the folders passed over.
  EXPECT_FALSE(fs::exists(root_ / "taken" / (std::string(ID) + ".lock")));

  // A later copy with the same folders finds the first copy's lock: not answered (it was never
  // started), and it does not go on to the next folder.
  auto later =
      InstanceClaim::claim_first_usable({root_ / "file", root_ / "taken", first, second}, ID, Handover{"/", {}}, 200);
  ASSERT_TRUE(later.ok()) << later.message();
  EXPECT_EQ(later->outcome, InstanceClaim::Outcome::kNotAnswered);
  EXPECT_FALSE(later->guard);
  EXPECT_FALSE(fs::exists(second));

  auto none = InstanceClaim::claim_first_usable({root_ / "file", root_ / "taken"}, ID, Handover{"/", {}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.message(), "\"" + (root_ / "file").string() + "\" is not a folder; \"" + (root_ / "taken").string() +
                                "\" holds a folder at com.example.t.sock");
}

}  // namespace
}  // namespace spotra
