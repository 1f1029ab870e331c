#include "copy_with_fallback.hpp"

#include "partial_copy_guard.hpp"

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using boost::system::error_code;
using boost::system::system_category;

static bool fail_with_errno(error_code& ec)
{
    ec.assign(errno, system_category());
    return false;
}

bool name_is_free(const fs::path& destination, error_code& ec)
{
    struct stat st;
    if (::lstat(destination.c_str(), &st) == 0) {
        ec.assign(EEXIST, system_category());
        return false;
    }
    if (errno == ENOENT)
        return true;
    return fail_with_errno(ec);
}

void report_copy_failure(const fs::path& source, const fs::path& destination, const error_code& ec)
{
    std::fprintf(stderr, "Error copying '%s' -> '%s': %s\n", source.c_str(), destination.c_str(),
                 ec.message().c_str());
}

// The kinds the library copy takes; it refuses the others itself.
static bool library_copies(fs::file_type type)
{
    return type == fs::symlink_file || type == fs::directory_file || type == fs::regular_file;
}

// The library copy with the rules callers rely on: a link is copied as a link,
// a directory as a new empty one, a regular file never over an existing name.
static void library_copy(fs::file_type type, const fs::path& source, const fs::path& destination,
                         error_code& ec)
{
    switch (type) {
    case fs::symlink_file:
        fs::copy_symlink(source, destination, ec);
        break;
    case fs::directory_file:
        // The copy is a new directory, so one already standing there is an error.
        if (!fs::create_directory(destination, source, ec) && !ec)
            ec.assign(EEXIST, system_category());
        break;
    default:
        fs::copy_file(source, destination, fs::copy_options::none, ec);
        break;
    }
}

// How filesystems that cannot keep permission bits (FAT, exFAT, some FUSE
// mounts) refuse to set them.
static bool is_mode_refusal(int error)
{
    return error == EPERM || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

static bool same_bytes(const fs::path& a, const fs::path& b)
{
    const unique_fd fa(::open(a.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    const unique_fd fb(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fa || !fb)
        return false;
    char ba[4096], bb[4096];
    for (;;) {
        const ssize_t na = ::read(fa.get(), ba, sizeof ba);
        if (na < 0 || ::read(fb.get(), bb, sizeof bb) != na)
            return false;
        if (na == 0)
            return true;
        if (std::memcmp(ba, bb, static_cast<std::size_t>(na)) != 0)
            return false;
    }
}

// Whether the library's copy of a regular file holds all of the source. A
// source that reports no size (a /proc file) is compared byte for byte.
static bool holds_whole_source(const fs::path& source, const fs::path& destination)
{
    struct stat from, to;
    if (::stat(source.c_str(), &from) != 0 || ::lstat(destination.c_str(), &to) != 0 || !S_ISREG(to.st_mode))
        return false;
    if (from.st_size > 0)
        return to.st_size == from.st_size;
    return same_bytes(source, destination);
}

// Removes what this run put at a name that was free when the copy began.
static void remove_leftover(const fs::path& destination)
{
    error_code ec;
    fs::remove(destination, ec);
}

bool copy_with_fallback(const fs::path& source, const fs::path& destination, unique_fd& lock, error_code& ec)
{
    error_code absent;
    const bool was_absent = name_is_free(destination, absent);
    partial_copy_guard guard(was_absent ? destination.c_str() : nullptr);

    const fs::file_type type = fs::symlink_status(source, ec).type();
    const bool refused = !ec && !library_copies(type);
    if (refused)
        ec.assign(ENOSYS, system_category());
    else if (!ec)
        library_copy(type, source, destination, ec);
    // The data is all there and only the bits were refused: the copy stands.
    if (ec && was_absent && type == fs::regular_file && is_mode_refusal(ec.value()) &&
        holds_whole_source(source, destination))
        ec.clear();
    if (!ec) {
        guard.disarm();
        std::fprintf(stderr, "Copied '%s' -> '%s'\n", source.c_str(), destination.c_str());
        return true;
    }

    if (was_absent)
        remove_leftover(destination);
    error_code fallback_ec;
    if (copy_by_chunks(source, destination, type == fs::symlink_file, lock, fallback_ec)) {
        guard.disarm();
        return true;
    }
    if (was_absent)
        remove_leftover(destination);
    guard.disarm();
    // The library's refusal of the kind says nothing; the fallback's error does.
    if (refused)
        ec = fallback_ec;
    report_copy_failure(source, destination, ec);
    return false;
}

static ssize_t read_some(int fd, char* buffer, std::size_t size)
{
    ssize_t n;
    do
        n = ::read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    return n;
}

// Writes all of `size` bytes; a short write is followed by another for the
// rest, so a full filesystem reports its own error.
static bool write_all(int fd, const char* buffer, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        buffer += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool copy_by_chunks(const fs::path& source, const fs::path& destination, bool source_is_link, unique_fd& lock,
                    error_code& ec)
{
    const fs::file_status status = fs::status(source, ec);
    if (ec)
        return false;
    if (!fs::exists(status)) {
        ec.assign(ENOENT, system_category());
        return false;
    }
    // Created before the source is opened, so a pipe is never opened, and its
    // writer never killed, when no copy can be made.
    const mode_t mode = static_cast<mode_t>(status.permissions() & fs::perms_mask);
    unique_fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out)
        return fail_with_errno(ec);
    // The umask must not narrow the bits, as it does not for the library copy;
    // a filesystem that cannot keep them gives its own.
    if (::fchmod(out.get(), mode) != 0 && !is_mode_refusal(errno))
        return fail_with_errno(ec);
    // Other runs can now number past this file, however long the source takes.
    lock.close();

    // A source that was no link when its kind was checked must not be one now.
    const int follow = source_is_link ? 0 : O_NOFOLLOW;
    const unique_fd in(::open(source.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | follow));
    if (!in)
        return fail_with_errno(ec);
    char buffer[64];
    for (;;) {
        const ssize_t got = read_some(in.get(), buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0 || !write_all(out.get(), buffer, static_cast<std::size_t>(got)))
            return fail_with_errno(ec);
    }
    // A failed close can mean the data never reached the file.
    if (out.close() != 0)
        return fail_with_errno(ec);
    return true;
}
