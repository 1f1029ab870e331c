#include "byte_copy.hpp"

#include "fail_with_errno.hpp"

#include "descriptor_io.hpp"
#include "new_entry.hpp"

#include <sys/stat.h>

using boost::system::error_code;

unique_fd create_byte_copy(const source_file& source, partial_copy_guard& guard, error_code& ec)
{
    const mode_t mode = source.kind() == source_kind::link ? 0600 : source.status().st_mode & 0777;
    return guard.create_file(creation_bits(guard.destination(), source.status(), mode), ec);
}

bool fill_byte_copy(const source_file& source, unique_fd& out, error_code& ec)
{
    const unique_fd in = source.open_for_reading(ec);
    if (!in)
        return false;
    // The bits, owner rules and kind of the file actually read, not of a link to it.
    struct stat read_from;
    if (::fstat(in.get(), &read_from) != 0)
        return fail_with_errno(ec);
    if (!apply_source_bits(out.get(), read_from, access_acl_of(in.get()), ec))
        return false;
    char buffer[64];
    for (;;) {
        const ssize_t got = read_some(in.get(), buffer, sizeof buffer, ec);
        if (got == 0)
            break;
        if (got < 0)
            return false;
        if (!write_all(out.get(), buffer, static_cast<std::size_t>(got), ec))
            return false;
    }
    if (!flush_to_storage(out.get(), ec))
        return false;
    // A failed close can mean the data never reached the file.
    return out.close() == 0 || fail_with_errno(ec);
}
