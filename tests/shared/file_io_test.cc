// Reading a file that may not be a plain file, and writing a buffer whole.
#include "shared/src/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirelon_pay_shared::file_io {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "file_io_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file_with(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }

  fs::path dir_;
};

TEST_F(FileIoTest, ReadsRegularFilesUpToTheLimit) {
  constexpr std::size_t kLimit = 4096;
  struct Case {
    const char* name;
    fs::path path;
    std::string content_or_cause;
    bool ok;
  };
  fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path zero_link = dir_ / "zero";
  fs::create_symlink("/dev/zero", zero_link);
  fs::path file_link = dir_ / "link";
  file_with("target", "via link");
  fs::create_symlink("target", file_link);
  const std::vector<Case> cases{
      {"empty", file_with("empty", ""), "", true},
      {"small", file_with("small", "{\"a\": 1}"), "{\"a\": 1}", true},
      {"at the limit", file_with("full", std::string(kLimit, 'x')), std::string(kLimit, 'x'), true},
      {"link to a file", file_link, "via link", true},
      {"over the limit", file_with("big", std::string(kLimit + 1, 'x')), "file is larger than 4 KiB", false},
      {"fifo without writer", fifo, "not a regular file", false},
      {"link to a device", zero_link, "not a regular file", false},
      {"folder", dir_, "Is a directory", false},
      {"missing", dir_ / "missing", "No such file or directory", false},
  };
  for (const Case& c : cases) {
    auto read = read_regular_file(c.path, kLimit);
    ASSERT_EQ(read.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *read : read.error().message(), c.content_or_cause) << c.name;
  }
}

TEST_F(FileIoTest, WritesTheWholeBuffer) {
  fs::path path = dir_ / "out";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string data(1 << 20, 'a');
  data += "end";
  ASSERT_TRUE(write_all(fd, data));
  ::close(fd);
  EXPECT_EQ(*read_regular_file(path, 2 << 20), data);

  auto closed = write_all(fd, "x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "Bad file descriptor");
}

TEST(FileIoSizeText, NamesTheLargestWholeUnit) {
  EXPECT_EQ(size_text(1 << 20), "1 MiB");
  EXPECT_EQ(size_text(3 << 20), "3 MiB");
  EXPECT_EQ(size_text(4096), "4 KiB");
  EXPECT_EQ(size_text(1000), "1000 bytes");
  EXPECT_EQ(size_text(0), "0 bytes");
}

}  // namespace
}  // namespace mirelon_pay_shared::file_io
