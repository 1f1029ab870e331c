#pragma once

#include <boost/system/error_code.hpp>

#include <sys/types.h>

#include <cstddef>

// Reads up to `size` bytes, retrying a read that a signal interrupted. Returns
// what read returns otherwise: the count, 0 at the end of input, -1 with errno.
ssize_t read_some(int fd, char* buffer, std::size_t size);

// Writes all of `size` bytes, retrying interrupted and short writes, so a full
// filesystem reports its own error. Returns false with the reason in `ec`.
bool write_all(int fd, const char* buffer, std::size_t size, boost::system::error_code& ec);
