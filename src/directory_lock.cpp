#include "directory_lock.hpp"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <thread>

using clock_type = std::chrono::steady_clock;

enum class lock_outcome { locked, refused, timed_out };

// Tries the lock until the deadline. Polling keeps the wait free of signals;
// a few milliseconds between tries is nothing next to a run's own time.
static lock_outcome lock_before(int fd, clock_type::time_point deadline)
{
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return lock_outcome::locked;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return lock_outcome::refused;
        if (clock_type::now() >= deadline)
            return lock_outcome::timed_out;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Whether the path still leads, through any links, to the directory locked.
static bool still_names(const boost::filesystem::path& dir, int fd)
{
    struct stat by_path, locked;
    return ::stat(dir.c_str(), &by_path) == 0 && ::fstat(fd, &locked) == 0 &&
           by_path.st_dev == locked.st_dev && by_path.st_ino == locked.st_ino;
}

bool lock_directory(const boost::filesystem::path& dir, unique_fd& lock)
{
    const clock_type::time_point deadline = clock_type::now() + std::chrono::seconds(lock_wait_seconds);
    for (;;) {
        unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd)
            return true;
        switch (lock_before(fd.get(), deadline)) {
        case lock_outcome::refused:
            return true;
        case lock_outcome::timed_out:
            return false;
        case lock_outcome::locked:
            break;
        }
        if (still_names(dir, fd.get())) {
            lock = std::move(fd);
            return true;
        }
    }
}
