#include "new_entry.hpp"

#include "error_roles.hpp"
#include "fail_with_errno.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <unistd.h>

using boost::system::error_code;

// Whether the entry `fd` carries an access ACL beyond the three entries its
// bits stand for (owner, group, others), or may: a named user or group there
// could run a set-ID copy that the source's bits refuse it.
static bool has_extended_acl(int fd)
{
    // The attribute: a 4-byte header, then 8 bytes per entry.
    constexpr ssize_t base_acl_size = 4 + 3 * 8;
    const ssize_t size = ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
    if (size < 0)
        return errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP;
    return size > base_acl_size;
}

bool apply_source_bits(int fd, const struct stat& source, error_code& ec)
{
    struct stat made;
    if (::fstat(fd, &made) != 0)
        return fail_with_errno(ec);
    mode_t bits = source.st_mode & 07777;
    // A set-ID copy gives no one rights the source's bits did not: its owner and
    // group must be the source's, and no ACL may let others run it.
    const bool same_group = made.st_gid == source.st_gid;
    const bool others_in_acl = (bits & (S_ISUID | S_ISGID)) && has_extended_acl(fd);
    if (made.st_uid != source.st_uid || !same_group || others_in_acl)
        bits &= ~S_ISUID;
    if (!same_group || others_in_acl)
        bits &= ~S_ISGID;
    if (::fchmod(fd, bits) != 0 && !has_role(errno, error_role::bits_refused))
        return fail_with_errno(ec);
    return true;
}

bool flush_to_storage(int fd, error_code& ec)
{
    if (::fsync(fd) != 0 && !has_role(errno, error_role::flush_not_offered))
        return fail_with_errno(ec);
    return true;
}
