#pragma once

// A process other than the test that holds a file open until it is destroyed,
// as a running client holds its session file.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace qv::test {

class FileHeldByChild {
 public:
  explicit FileHeldByChild(const std::filesystem::path& file, int open_flags = O_RDONLY) {
    int ready[2];
    int release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const char state = ::open(file.c_str(), open_flags) >= 0 ? 'y' : 'n';
      (void)!::write(ready[1], &state, 1);
      char ignored;
      (void)!::read(release[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char state = 0;
    EXPECT_EQ(::read(ready[0], &state, 1), 1);
    EXPECT_EQ(state, 'y');
    ::close(ready[0]);
  }
  ~FileHeldByChild() {
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  FileHeldByChild(const FileHeldByChild&) = delete;
  FileHeldByChild& operator=(const FileHeldByChild&) = delete;

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace qv::test
