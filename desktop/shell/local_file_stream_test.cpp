/*
 * Tests local_file_stream on files in a temporary folder made per process, building each LocalFile
 * directly from an open descriptor rather than through open_local_file. drain reads a stream to
 * its end in small chunks, so one range takes several reads. The cases cover the range given,
 * reads after the file shrinks, grows or loses its name, the descriptor closed with the stream,
 * the tail of a large sparse file, and asynchronous reading driven by a main loop.
 */
#include "desktop/shell/local_file_stream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace spotra {
namespace {
namespace fs = std::filesystem;

class LocalFileStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes apart; remove_all first clears what an
    // earlier run left.
    root_ = fs::temp_directory_path() / ("spotra_file_stream_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / name, std::ios::binary) << text;
    return root_ / name;
  }
  static LocalFile open_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    // The size comes from the path here, standing where fstat gives it in open_local_file.
    return LocalFile(fd, fs::file_size(path), path);
  }
  // Everything the stream gives, read `chunk` bytes at a time.
  static std::string drain(GInputStream* stream, size_t chunk = 3) {
    std::string out;
    // With the default 3-byte buffer, a 10-byte range takes five reads: 3, 3, 3, 1 and an empty
    // one that ends the loop.
    std::string buffer(chunk, '\0');
    for (;;) {
      GError* error = nullptr;
      const gssize n = g_input_stream_read(stream, buffer.data(), buffer.size(), nullptr, &error);
      if (n < 0) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        break;
      }
      if (n == 0) break;
      out.append(buffer, 0, static_cast<size_t>(n));
    }
    return out;
  }

  fs::path root_;
};

TEST_F(LocalFileStream, GivesTheRangeAskedFor) {
  const fs::path path = write("7.jpg", "0123456789");
  const struct {
    uint64_t offset, length;
    const char* expected;
  } cases[] = {
      {0, 10, "0123456789"}, {2, 3, "234"}, {9, 1, "9"}, {0, 0, ""}, {7, 100, "789"},
  };
  for (const auto& c : cases) {
    GInputStream* stream = local_file_stream(open_file(path), c.offset, c.length);
    EXPECT_EQ(drain(stream), c.expected) << c.offset << "+" << c.length;
    g_object_unref(stream);
  }
}

// A file that shrank after it was opened ends the stream early; one that grew gives no more than
// was asked for.
TEST_F(LocalFileStream, FollowsTheOpenedFileNotItsName) {
  const fs::path path = write("7.jpg", "0123456789");
  GInputStream* shrunk = local_file_stream(open_file(path), 0, 10);
  // resize_file shortens the very file the stream's descriptor refers to.
  fs::resize_file(path, 4);
  EXPECT_EQ(drain(shrunk), "0123");
  g_object_unref(shrunk);

  GInputStream* grown = local_file_stream(open_file(path), 0, 4);
  std::ofstream(path, std::ios::app) << "more";
  // Only 4 bytes were asked for, so the appended text is never read.
  EXPECT_EQ(drain(grown), "0123");
  g_object_unref(grown);

  // The name given to another file meanwhile changes nothing: the bytes come from the descriptor.
  GInputStream* replaced = local_file_stream(open_file(path), 0, 8);
  const fs::path other = write("other", "XXXXXXXX");
  // The rename gives the name to a new file; the descriptor still refers to the old one, which by
  // now holds "0123more".
  fs::rename(other, path);
  EXPECT_EQ(drain(replaced), "0123more");
  g_object_unref(replaced);
}

TEST_F(LocalFileStream, ClosesTheDescriptorWithTheStream) {
  const fs::path path = write("7.jpg", "abc");
  for (bool close_first : {true, false}) {
    LocalFile file = open_file(path);
    const int fd = file.fd();
    GInputStream* stream = local_file_stream(std::move(file), 0, 3);
    EXPECT_EQ(file.fd(), -1);  // taken over
    // F_GETFD fails with -1 only once the number is no longer an open descriptor.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    if (close_first) {
      // The first round closes and then finalizes, which must close once; the second round
      // finalizes alone.
      EXPECT_TRUE(g_input_stream_close(stream, nullptr, nullptr));
    }
    g_object_unref(stream);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " left open";
  }
}

// Nothing is read before it is asked for: a stream over an 8 GiB file costs nothing to make, and
// its last bytes come by themselves.
TEST_F(LocalFileStream, ReadsOnlyWhatIsAskedFor) {
  const fs::path path = root_ / "big.jpg";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const off_t size = off_t{8} << 30;
    // ftruncate makes the file 8 GiB without writing its blocks, so only reading all of it would
    // be slow.
    ASSERT_EQ(::ftruncate(fd, size), 0);  // sparse
    ASSERT_EQ(::pwrite(fd, "END", 3, size - 3), 3);
    ::close(fd);
  }
  // The last 3 bytes through a 4096-byte buffer give exactly "END".
  GInputStream* tail = local_file_stream(open_file(path), (uint64_t{8} << 30) - 3, 3);
  EXPECT_EQ(drain(tail, 4096), "END");
  g_object_unref(tail);
}

// As the web view reads it: asynchronously, from the main context, in chunks.
TEST_F(LocalFileStream, ReadsAsynchronously) {
  std::string text;
  // Over a hundred thousand bytes, so the 8192-byte buffer takes many chained reads.
  for (int i = 0; i < 20000; ++i) text += std::to_string(i) + ",";
  const fs::path path = write("7.jpg", text);
  struct Reading {
    GMainLoop* loop;
    std::string got;
    char buffer[8192];
    std::string error;
  } reading{g_main_loop_new(nullptr, FALSE), {}, {}, {}};
  GInputStream* stream = local_file_stream(open_file(path), 0, text.size());
  // Static, so the callback can name itself to start the next read; it quits the loop on end of
  // stream (0) or on an error.
  static GAsyncReadyCallback on_read = [](GObject* source, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Reading*>(data);
    GError* error = nullptr;
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (n <= 0) {
      if (n < 0) {
        r->error = error->message;
        g_error_free(error);
      }
      g_main_loop_quit(r->loop);
      return;
    }
    r->got.append(r->buffer, static_cast<size_t>(n));
    g_input_stream_read_async(G_INPUT_STREAM(source), r->buffer, sizeof r->buffer, G_PRIORITY_DEFAULT, nullptr, on_read,
                              r);
  };
  g_input_stream_read_async(stream, reading.buffer, sizeof reading.buffer, G_PRIORITY_DEFAULT, nullptr, on_read,
                            &reading);
  g_main_loop_run(reading.loop);
  EXPECT_EQ(reading.error, "");
  EXPECT_EQ(reading.got, text);
  g_object_unref(stream);
  g_main_loop_unref(reading.loop);
}

}  // namespace
}  // namespace spotra
