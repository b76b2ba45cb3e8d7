#include "platform/io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Points a standard descriptor at a temporary file for the duration of one check.
std::string CaptureFd(int fd, platform::Writer& w, std::string_view bytes, std::size_t* took) {
  std::FILE* tmp = std::tmpfile();
  const int saved = dup(fd);
  dup2(fileno(tmp), fd);
  *took = w.Write(bytes);
  dup2(saved, fd);
  close(saved);
  std::string got(bytes.size() + 16, '\0');
  const ssize_t n = pread(fileno(tmp), got.data(), got.size(), 0);
  std::fclose(tmp);
  got.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return got;
}

TEST(IoTest, StandardSinksWriteEverything) {
  const std::string big(1 << 20, 'x');  // larger than one pipe buffer or page
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    platform::Writer& w = fd == STDOUT_FILENO ? platform::Stdout() : platform::Stderr();
    std::size_t took = 0;
    EXPECT_EQ(CaptureFd(fd, w, "line\n", &took), "line\n");
    EXPECT_EQ(took, 5u);
    EXPECT_EQ(CaptureFd(fd, w, big, &took), big);
    EXPECT_EQ(took, big.size());
  }
  EXPECT_NE(&platform::Stdout(), &platform::Stderr());
}

}  // namespace
