#include "copy_with_fallback.hpp"

#include "unique_fd.hpp"

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using boost::system::error_code;
using boost::system::system_category;

// The library copy with the rules callers rely on: a link is copied as a link,
// a directory as a new empty one, a regular file never over an existing name,
// and other kinds are refused.
static void library_copy(const fs::path& source, const fs::path& destination, error_code& ec)
{
    const fs::file_status status = fs::symlink_status(source, ec);
    if (ec)
        return;
    switch (status.type()) {
    case fs::symlink_file:
        fs::copy_symlink(source, destination, ec);
        break;
    case fs::directory_file:
        // The copy is a new directory, so one already standing there is an error.
        if (!fs::create_directory(destination, source, ec) && !ec)
            ec.assign(EEXIST, system_category());
        break;
    case fs::regular_file:
        fs::copy_file(source, destination, fs::copy_options::none, ec);
        break;
    default:
        ec.assign(ENOSYS, system_category());
        break;
    }
}

static bool is_absent(const fs::path& path)
{
    error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_not_found;
}

// Removes what this run put at a name that was free when the copy began.
static void remove_leftover(const fs::path& destination)
{
    error_code ec;
    fs::remove(destination, ec);
}

bool copy_with_fallback(const fs::path& source, const fs::path& destination, error_code& ec)
{
    const bool was_absent = is_absent(destination);
    library_copy(source, destination, ec);
    if (!ec) {
        std::fprintf(stderr, "Copied '%s' -> '%s'\n", source.c_str(), destination.c_str());
        return true;
    }
    if (was_absent)
        remove_leftover(destination);
    if (copy_by_chunks(source, destination))
        return true;
    if (was_absent)
        remove_leftover(destination);
    std::fprintf(stderr, "Error copying '%s' -> '%s': %s\n", source.c_str(), destination.c_str(),
                 ec.message().c_str());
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

static ssize_t write_once(int fd, const char* buffer, std::size_t size)
{
    ssize_t n;
    do
        n = ::write(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    return n;
}

bool copy_by_chunks(const fs::path& source, const fs::path& destination)
{
    error_code ec;
    const fs::file_status status = fs::status(source, ec);
    if (ec || !fs::exists(status))
        return false;
    const unique_fd in(::open(source.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!in)
        return false;
    const mode_t mode = static_cast<mode_t>(status.permissions() & fs::perms_mask);
    unique_fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    // The umask must not narrow the bits, as it does not for the library copy.
    if (!out || ::fchmod(out.get(), mode) != 0)
        return false;
    char buffer[64];
    for (;;) {
        const ssize_t got = read_some(in.get(), buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0 || write_once(out.get(), buffer, static_cast<std::size_t>(got)) != got)
            return false;
    }
    // A failed close can mean the data never reached the file.
    return out.close() == 0;
}
