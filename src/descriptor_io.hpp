#pragma once

#include <boost/system/error_code.hpp>

#include <sys/types.h>

#include <cstddef>
#include <string>

// Reads up to `size` bytes, retrying a read that a signal interrupted. Returns
// the count, 0 at the end of input, or -1 with the reason in `ec`.
ssize_t read_some(int fd, char* buffer, std::size_t size, boost::system::error_code& ec);

// Writes all of `size` bytes, retrying interrupted and short writes, so a full
// filesystem reports its own error. Returns false with the reason in `ec`.
bool write_all(int fd, const char* buffer, std::size_t size, boost::system::error_code& ec);

// The path that names the open file `fd` itself, through /proc.
std::string descriptor_path(int fd);
