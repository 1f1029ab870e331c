#include "own_descriptors.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The number a name in a descriptor directory stands for, as the kernel
// writes it (no sign, no leading zero), or -1.
int descriptor_number(const char* name)
{
    long number = 0;
    for (const char* digit = name; *digit; ++digit) {
        if (*digit < '0' || *digit > '9' || (digit == name + 1 && name[0] == '0'))
            return -1;
        number = number * 10 + (*digit - '0');
        if (number > INT_MAX)
            return -1;
    }
    return *name ? static_cast<int>(number) : -1;
}

bool same_directory(const struct stat& st, const char* path)
{
    const int other = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (other < 0)
        return false;
    struct stat other_st;
    const bool same = ::fstat(other, &other_st) == 0 && other_st.st_dev == st.st_dev && other_st.st_ino == st.st_ino;
    ::close(other);
    return same;
}

} // namespace

bool is_own_descriptor_link(int dir, const char* name, int& descriptor)
{
    const int number = descriptor_number(name);
    if (number < 0)
        return false;
    // Only the kernel's /proc holds such links; a directory is this process's
    // own while it is the one /proc/self or /proc/thread-self leads to. The
    // walk holds it open, so the kernel hands out that same directory again.
    struct statfs fs;
    struct stat st;
    if (::fstatfs(dir, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC || ::fstat(dir, &st) != 0)
        return false;
    if (!same_directory(st, "/proc/self/fd") && !same_directory(st, "/proc/thread-self/fd"))
        return false;
    descriptor = number;
    return true;
}

int copy_of_callers_descriptor(int descriptor)
{
    // Every descriptor this run opens is close-on-exec; one that came through
    // the exec had to be without it.
    const int flags = ::fcntl(descriptor, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) {
        errno = ENOENT;
        return -1;
    }
    return ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
}
