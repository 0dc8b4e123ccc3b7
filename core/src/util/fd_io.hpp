#pragma once
// Whole writes to an open file.
#include <cstddef>
#include <expected>

namespace lv {

// Writes all `size` bytes, again after a write cut short (by a signal or otherwise); the error
// is the errno of the failure (EIO for a write that accepts no byte).
std::expected<void, int> write_fully(int fd, const void* data, std::size_t size);

}  // namespace lv
