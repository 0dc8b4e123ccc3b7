/*
 * Repeats write() from the first unwritten byte until none is left; a size of 0 succeeds without a
 * call.
 */
#include "util/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace lv {

std::expected<void, int> write_fully(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Bytes are still left here, so trying again after 0 could loop forever.
    if (n == 0) return std::unexpected(EIO);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace lv
