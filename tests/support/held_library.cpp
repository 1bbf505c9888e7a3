// A shared library whose loading waits for the test: placed where GStreamer
// looks for plugins, it holds the process's first GStreamer start (and with
// it the WebRTC runtime's warm-up) for as long as the test wants, on any
// machine and under any load. Its constructor, when TL_TEST_HOLD_FIFO names
// a FIFO, creates that path with ".held" appended (the test's sign that the
// hold began) and reads the FIFO until every writer has closed it.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

__attribute__((constructor)) void hold_until_released() {
  const char* fifo = std::getenv("TL_TEST_HOLD_FIFO");
  if (fifo == nullptr) return;
  const std::string held = std::string(fifo) + ".held";
  int mark = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (mark >= 0) ::close(mark);
  int fd = ::open(fifo, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char c;
  while (::read(fd, &c, 1) > 0) {}
  ::close(fd);
}

}  // namespace
