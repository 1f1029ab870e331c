#include "descriptor_io.hpp"

#include "fail_with_errno.hpp"

#include <cerrno>
#include <unistd.h>

ssize_t read_some(int fd, char* buffer, std::size_t size, boost::system::error_code& ec)
{
    ssize_t n;
    do
        n = ::read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        fail_with_errno(ec);
    return n;
}

bool write_all(int fd, const char* buffer, std::size_t size, boost::system::error_code& ec)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail_with_errno(ec);
        if (n == 0)
            return fail_with(ENOSPC, ec);
        buffer += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string descriptor_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}
