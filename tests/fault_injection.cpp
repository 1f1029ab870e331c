// Preloaded into the tool to fail C library calls that no setup can make fail:
//   ROTCOPY_FAIL_READDIR_AFTER=N    the directory listing fails with EIO after N entries
//   ROTCOPY_FAIL_FLOCK=E            flock fails with errno E, as on a filesystem without locks
//   ROTCOPY_FAIL_CLOSE_OF=NAME      closing a descriptor of a file named NAME fails with EIO
//                                   (after it was closed, as the kernel does)
//   ROTCOPY_INTERRUPT_READS_ON=NAME, ROTCOPY_INTERRUPT_WRITES_ON=NAME
//                                   every read (write) of a file named NAME fails once with
//                                   EINTR before it runs
//   ROTCOPY_SHORT_WRITES_ON=NAME    every write to a file named NAME writes at most 10 bytes,
//                                   as a FUSE filesystem may
//   ROTCOPY_SWAP_AFTER=NAME ROTCOPY_SWAP_FROM=A ROTCOPY_SWAP_TO=B
//                                   right after the tool creates a file named NAME, A is
//                                   renamed to B: a swap in the window between two of its steps
//   ROTCOPY_SWAP_BEFORE=NAME        the same swap, right before the tool first opens NAME
//   ROTCOPY_INTERRUPT_COPIES_ON=NAME
//                                   every copy_file_range and sendfile from a file named
//                                   NAME fails once with EINTR before it runs
//   ROTCOPY_REFUSE_COPY_FILE_RANGE=E, ROTCOPY_REFUSE_SENDFILE=E
//                                   every copy_file_range (sendfile) fails with errno E, as
//                                   where the kernel or the filesystem lacks it
//   ROTCOPY_FAIL_SETITIMER=1        setitimer fails with EINVAL, so no timer can bound a wait
//   ROTCOPY_LATE_ALARM=1            the timer's disarming finds a SIGALRM it sent just before,
//                                   held back, and delivered once SIGALRM's action is next set,
//                                   as valgrind and emulators may deliver it
//   ROTCOPY_FAIL_FSYNC_OF=NAME ROTCOPY_FSYNC_ERROR=E ROTCOPY_FSYNC_FAILURES=N
//                                   fsync of a file or directory named NAME fails with errno
//                                   E (EIO when unset), the first N times (always when unset)
//   ROTCOPY_FAIL_OPEN_OF=NAME ROTCOPY_OPEN_ERROR=E
//                                   an open of NAME that does not create it fails with errno E
//   ROTCOPY_FAIL_UNLINKAT_OF=NAME ROTCOPY_UNLINKAT_ERROR=E
//                                   removing NAME fails with errno E
//   ROTCOPY_REFUSE_TMPFILE=E        an unnamed file (O_TMPFILE) cannot be made: errno E
//   ROTCOPY_REFUSE_SYMLINKAT=E      symlinkat fails with errno E, as on a filesystem without links
//   ROTCOPY_REFUSE_LINKAT=E         linkat fails with errno E, as without /proc and the right
//                                   to link a descriptor, or under a policy that denies links
//   ROTCOPY_WITHOUT_PROC=1          a linkat through /proc/self/fd, and access to that
//                                   directory, fail with ENOENT, as where /proc is not mounted
//   ROTCOPY_PROC_LINKS_TO=PATH      a linkat through /proc/self/fd links PATH instead, as
//                                   through a /proc that is not the kernel's
//   ROTCOPY_FAIL_FCHMOD_OF=NAME     fchmod of a file named NAME fails with EIO
//   ROTCOPY_FAIL_FGETXATTR_OF=NAME  fgetxattr of a file named NAME fails with EIO, as a
//                                   failing device's can
//   ROTCOPY_REFUSE_RENAMEAT2=E      renameat2 fails with errno E, as on a kernel without it
//                                   (ENOSYS) or FUSE without rename2 (EINVAL)
//   ROTCOPY_ON_SELINUXFS=NAME       fstatfs of a file named NAME reports selinuxfs, as for the
//                                   null device SELinux puts in place of a descriptor the
//                                   policy takes from a program it starts
// Files are matched by their last path component only, so the programs around the tool
// (a launcher script, valgrind) that inherit the library are left alone. An unnamed file
// is named "(unnamed)" until linkat gives it a name, and by that name afterwards.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

template <typename F> static F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

static long env_number(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::atol(value) : -1;
}

static dirent64* failing_readdir(DIR* dir, const char* real_name)
{
    const auto next = real<dirent64* (*)(DIR*)>(real_name);
    static long entries_read = 0;
    const long limit = env_number("ROTCOPY_FAIL_READDIR_AFTER");
    if (limit >= 0 && entries_read++ >= limit) {
        errno = EIO;
        return nullptr;
    }
    return next(dir);
}

extern "C" dirent64* readdir64(DIR* dir)
{
    return failing_readdir(dir, "readdir64");
}

extern "C" int flock(int fd, int operation)
{
    static const auto next = real<int (*)(int, int)>("flock");
    const long error = env_number("ROTCOPY_FAIL_FLOCK");
    if (error > 0) {
        errno = static_cast<int>(error);
        return -1;
    }
    return next(fd, operation);
}

static bool is_named(const char* path, const char* name)
{
    const char* slash = std::strrchr(path, '/');
    return name && std::strcmp(slash ? slash + 1 : path, name) == 0;
}

// The names linkat gave to unnamed files, by descriptor.
static char linked_names[1024][256];

// The file an open descriptor refers to, by its last path component.
static bool fd_is_named(int fd, const char* name)
{
    if (!name)
        return false;
    if (fd >= 0 && fd < 1024 && linked_names[fd][0])
        return std::strcmp(linked_names[fd], name) == 0;
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return false;
    target[length] = '\0';
    const char* base = std::strrchr(target, '/');
    const bool unnamed = base && base[1] == '#' && std::strstr(base, " (deleted)");
    return unnamed ? std::strcmp(name, "(unnamed)") == 0 : is_named(target, name);
}

// Stands for "no directory": open, not openat.
constexpr int plain_open = AT_FDCWD - 1;

// Renames ROTCOPY_SWAP_FROM to ROTCOPY_SWAP_TO, once in the run.
static void swap_once()
{
    static bool swapped = false;
    const char* from = std::getenv("ROTCOPY_SWAP_FROM");
    const char* to = std::getenv("ROTCOPY_SWAP_TO");
    if (swapped || !from || !to)
        return;
    swapped = true;
    if (std::rename(from, to) != 0)
        std::abort(); // the test set up the swap wrongly
}

static bool fail_with_setting(const char* setting)
{
    const long error = env_number(setting);
    if (error <= 0)
        return false;
    errno = static_cast<int>(error);
    return true;
}

static int open_through(const char* name, int dir, const char* path, int flags, va_list args)
{
    const bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
    const mode_t mode = (flags & O_CREAT) || tmpfile ? static_cast<mode_t>(va_arg(args, int)) : 0;
    if (is_named(path, std::getenv("ROTCOPY_SWAP_BEFORE")))
        swap_once();
    if (tmpfile && fail_with_setting("ROTCOPY_REFUSE_TMPFILE"))
        return -1;
    if (!(flags & O_CREAT) && is_named(path, std::getenv("ROTCOPY_FAIL_OPEN_OF")) &&
        fail_with_setting("ROTCOPY_OPEN_ERROR"))
        return -1;
    int fd;
    if (dir == plain_open)
        fd = real<int (*)(const char*, int, ...)>(name)(path, flags, mode);
    else
        fd = real<int (*)(int, const char*, int, ...)>(name)(dir, path, flags, mode);
    if (fd >= 0 && (flags & O_CREAT) && is_named(path, std::getenv("ROTCOPY_SWAP_AFTER")))
        swap_once();
    return fd;
}

#define OPEN(name)                                                                                                     \
    extern "C" int name(const char* path, int flags, ...)                                                              \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, flags);                                                                                         \
        const int fd = open_through(#name, plain_open, path, flags, args);                                             \
        va_end(args);                                                                                                  \
        return fd;                                                                                                     \
    }
#define OPENAT(name)                                                                                                   \
    extern "C" int name(int dir, const char* path, int flags, ...)                                                     \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, flags);                                                                                         \
        const int fd = open_through(#name, dir, path, flags, args);                                                    \
        va_end(args);                                                                                                  \
        return fd;                                                                                                     \
    }
OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)

// A SIGALRM held back at the timer's disarming, for the next sigaction to let through.
static bool late_alarm = false;

extern "C" int setitimer(__itimer_which_t which, const struct itimerval* value, struct itimerval* old)
{
    static const auto next = real<int (*)(__itimer_which_t, const struct itimerval*, struct itimerval*)>("setitimer");
    if (env_number("ROTCOPY_FAIL_SETITIMER") == 1) {
        errno = EINVAL;
        return -1;
    }
    const int result = next(which, value, old);
    if (result == 0 && env_number("ROTCOPY_LATE_ALARM") == 1 && value && value->it_value.tv_sec == 0 &&
        value->it_value.tv_usec == 0) {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        sigprocmask(SIG_BLOCK, &alarm, nullptr);
        raise(SIGALRM);
        late_alarm = true;
    }
    return result;
}

extern "C" int sigaction(int signal, const struct sigaction* action, struct sigaction* old)
{
    static const auto next = real<int (*)(int, const struct sigaction*, struct sigaction*)>("sigaction");
    const int result = next(signal, action, old);
    if (signal == SIGALRM && action && late_alarm) {
        late_alarm = false;
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
    }
    return result;
}

extern "C" int fsync(int fd)
{
    static const auto next = real<int (*)(int)>("fsync");
    static long failures = env_number("ROTCOPY_FSYNC_FAILURES");
    if (failures != 0 && fd_is_named(fd, std::getenv("ROTCOPY_FAIL_FSYNC_OF"))) {
        --failures;
        const long error = env_number("ROTCOPY_FSYNC_ERROR");
        errno = error > 0 ? static_cast<int>(error) : EIO;
        return -1;
    }
    return next(fd);
}

extern "C" int access(const char* path, int mode)
{
    static const auto next = real<int (*)(const char*, int)>("access");
    if (env_number("ROTCOPY_WITHOUT_PROC") == 1 && std::strncmp(path, "/proc/self/fd", 13) == 0) {
        errno = ENOENT;
        return -1;
    }
    return next(path, mode);
}

// glibc names the call fstatfs64 too, where the two are one.
template <typename Statfs> static int fstatfs_of(const char* real_name, int fd, Statfs* fs)
{
    const auto next = real<int (*)(int, Statfs*)>(real_name);
    const int result = next(fd, fs);
    if (result == 0 && fd_is_named(fd, std::getenv("ROTCOPY_ON_SELINUXFS")))
        fs->f_type = 0xf97cff8c;
    return result;
}

extern "C" int fstatfs(int fd, struct statfs* fs)
{
    return fstatfs_of("fstatfs", fd, fs);
}

extern "C" int fstatfs64(int fd, struct statfs64* fs)
{
    return fstatfs_of("fstatfs64", fd, fs);
}

extern "C" int fchmod(int fd, mode_t mode)
{
    static const auto next = real<int (*)(int, mode_t)>("fchmod");
    if (fd_is_named(fd, std::getenv("ROTCOPY_FAIL_FCHMOD_OF"))) {
        errno = EIO;
        return -1;
    }
    return next(fd, mode);
}

extern "C" ssize_t fgetxattr(int fd, const char* name, void* value, size_t size)
{
    static const auto next = real<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr");
    if (fd_is_named(fd, std::getenv("ROTCOPY_FAIL_FGETXATTR_OF"))) {
        errno = EIO;
        return -1;
    }
    return next(fd, name, value, size);
}

// Gives an unnamed file its name, for the settings that match descriptors by name.
extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags)
{
    static const auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
    if (is_named(to, std::getenv("ROTCOPY_SWAP_BEFORE")))
        swap_once();
    if (fail_with_setting("ROTCOPY_REFUSE_LINKAT"))
        return -1;
    const bool through_proc = std::strncmp(from, "/proc/self/fd/", 14) == 0;
    if (through_proc && env_number("ROTCOPY_WITHOUT_PROC") == 1) {
        errno = ENOENT;
        return -1;
    }
    const char* elsewhere = std::getenv("ROTCOPY_PROC_LINKS_TO");
    const int result = next(from_dir, through_proc && elsewhere ? elsewhere : from, to_dir, to, flags);
    int fd = (flags & AT_EMPTY_PATH) && from[0] == '\0' ? from_dir : -1;
    if (through_proc)
        fd = std::atoi(from + 14);
    const char* slash = std::strrchr(to, '/');
    if (result == 0 && fd >= 0 && fd < 1024)
        std::snprintf(linked_names[fd], sizeof linked_names[fd], "%s", slash ? slash + 1 : to);
    return result;
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags)
{
    static const auto next = real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    if (fail_with_setting("ROTCOPY_REFUSE_RENAMEAT2"))
        return -1;
    return next(from_dir, from, to_dir, to, flags);
}

extern "C" int symlinkat(const char* target, int dir, const char* path)
{
    static const auto next = real<int (*)(const char*, int, const char*)>("symlinkat");
    if (fail_with_setting("ROTCOPY_REFUSE_SYMLINKAT"))
        return -1;
    return next(target, dir, path);
}

extern "C" int unlinkat(int dir, const char* path, int flags)
{
    static const auto next = real<int (*)(int, const char*, int)>("unlinkat");
    if (is_named(path, std::getenv("ROTCOPY_FAIL_UNLINKAT_OF")) && fail_with_setting("ROTCOPY_UNLINKAT_ERROR"))
        return -1;
    return next(dir, path, flags);
}

extern "C" int close(int fd)
{
    static const auto next = real<int (*)(int)>("close");
    const bool fail = fd_is_named(fd, std::getenv("ROTCOPY_FAIL_CLOSE_OF"));
    if (fd >= 0 && fd < 1024)
        linked_names[fd][0] = '\0';
    const int result = next(fd);
    if (fail && result == 0) {
        errno = EIO;
        return -1;
    }
    return result;
}

// Fails every other call on the file with EINTR, so each real call comes after one interruption.
static bool interrupt_now(int fd, const char* setting)
{
    static bool interrupted = false;
    if (!fd_is_named(fd, std::getenv(setting)))
        return false;
    interrupted = !interrupted;
    if (interrupted)
        errno = EINTR;
    return interrupted;
}

extern "C" ssize_t read(int fd, void* buffer, size_t size)
{
    static const auto next = real<ssize_t (*)(int, void*, size_t)>("read");
    return interrupt_now(fd, "ROTCOPY_INTERRUPT_READS_ON") ? -1 : next(fd, buffer, size);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size)
{
    static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    if (interrupt_now(fd, "ROTCOPY_INTERRUPT_WRITES_ON"))
        return -1;
    if (size > 10 && fd_is_named(fd, std::getenv("ROTCOPY_SHORT_WRITES_ON")))
        size = 10;
    return next(fd, buffer, size);
}

// The copy calls: refused outright, or interrupted like read and write above.
extern "C" ssize_t copy_file_range(int in, loff_t* in_offset, int out, loff_t* out_offset, size_t size, unsigned flags)
{
    static const auto next = real<ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned)>("copy_file_range");
    if (fail_with_setting("ROTCOPY_REFUSE_COPY_FILE_RANGE") || interrupt_now(in, "ROTCOPY_INTERRUPT_COPIES_ON"))
        return -1;
    return next(in, in_offset, out, out_offset, size, flags);
}

static ssize_t sendfile_through(const char* name, int out, int in, void* offset, size_t size)
{
    const auto next = real<ssize_t (*)(int, int, void*, size_t)>(name);
    if (fail_with_setting("ROTCOPY_REFUSE_SENDFILE") || interrupt_now(in, "ROTCOPY_INTERRUPT_COPIES_ON"))
        return -1;
    return next(out, in, offset, size);
}

extern "C" ssize_t sendfile(int out, int in, off_t* offset, size_t size)
{
    return sendfile_through("sendfile", out, in, offset, size);
}

extern "C" ssize_t sendfile64(int out, int in, off64_t* offset, size_t size)
{
    return sendfile_through("sendfile64", out, in, offset, size);
}
