#include "byte_copy.hpp"

#include "fail_with_errno.hpp"

#include "file_copy.hpp"
#include "new_entry.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

using boost::system::error_code;

static ssize_t read_some(int fd, char* buffer, std::size_t size)
{
    ssize_t n;
    do
        n = ::read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    return n;
}

bool copy_by_chunks(const source_file& source, partial_copy_guard& guard, directory_lock& lock, error_code& ec)
{
    // What a link leads to is known only once it is opened: until then its copy is private.
    const mode_t mode = source.is_link() ? 0600 : source.status().st_mode & 0777;
    unique_fd out = guard.create_file(mode);
    if (!out)
        return fail_with_errno(ec);
    // Other runs can now number past this file, however long the source takes.
    lock.release();

    const unique_fd in = source.open_for_reading(ec);
    if (!in)
        return false;
    // The bits, owner rules and kind of the file actually read, not of a link to it.
    struct stat read_from;
    if (::fstat(in.get(), &read_from) != 0)
        return fail_with_errno(ec);
    if (!apply_source_bits(out.get(), read_from, ec))
        return false;
    char buffer[64];
    for (;;) {
        const ssize_t got = read_some(in.get(), buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0 || !write_all(out.get(), buffer, static_cast<std::size_t>(got)))
            return fail_with_errno(ec);
    }
    if (!flush_to_storage(out.get(), ec))
        return false;
    // A failed close can mean the data never reached the file.
    if (out.close() != 0)
        return fail_with_errno(ec);
    return true;
}
