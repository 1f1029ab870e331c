#include "directory_lock.hpp"

#include <sys/file.h>

#include <cerrno>
#include <fcntl.h>

unique_fd lock_directory(const boost::filesystem::path& dir)
{
    unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return fd;
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return unique_fd();
    }
    return fd;
}
