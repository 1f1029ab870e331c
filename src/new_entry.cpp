#include "new_entry.hpp"

#include "fail_with_errno.hpp"

#include <cerrno>
#include <unistd.h>

using boost::system::error_code;

static bool is_mode_refusal(int error)
{
    return error == EPERM || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

static bool cannot_flush(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

bool apply_source_bits(int fd, const struct stat& source, error_code& ec)
{
    struct stat made;
    if (::fstat(fd, &made) != 0)
        return fail_with_errno(ec);
    mode_t bits = source.st_mode & 07777;
    // As cp does: a copy owned by someone else must not run as the source's owner.
    if (made.st_uid != source.st_uid)
        bits &= ~S_ISUID;
    if (made.st_gid != source.st_gid)
        bits &= ~S_ISGID;
    if (::fchmod(fd, bits) != 0 && !is_mode_refusal(errno))
        return fail_with_errno(ec);
    return true;
}

bool flush_to_storage(int fd, error_code& ec)
{
    if (::fsync(fd) != 0 && !cannot_flush(errno))
        return fail_with_errno(ec);
    return true;
}
