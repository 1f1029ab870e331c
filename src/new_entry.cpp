#include "new_entry.hpp"

#include "error_roles.hpp"
#include "fail_with_errno.hpp"
#include "privilege.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <unistd.h>

using boost::system::error_code;

namespace {

constexpr const char* acl_name = "system.posix_acl_access";
constexpr const char* default_acl_name = "system.posix_acl_default";
// The attribute: a 4-byte header, then 8 bytes per entry; three entries are
// what the bits stand for (owner, group, others).
constexpr ssize_t base_acl_size = 4 + 3 * 8;

bool has_no_acl(int error)
{
    return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP;
}

// Whether the entry `fd` carries an access ACL beyond the three entries its
// bits stand for, or may: a named user or group there could run a set-ID copy
// that the source's bits refuse it.
bool has_extended_acl(int fd)
{
    const ssize_t size = ::fgetxattr(fd, acl_name, nullptr, 0);
    if (size < 0)
        return !has_no_acl(errno);
    return size > base_acl_size;
}

// The ACL of `fd` into `acl`: through the descriptor, or, for an O_PATH handle,
// through /proc.
ssize_t read_acl(int fd, char* acl, std::size_t size)
{
    const ssize_t got = ::fgetxattr(fd, acl_name, acl, size);
    if (got >= 0 || errno != EBADF)
        return got;
    return ::getxattr(("/proc/self/fd/" + std::to_string(fd)).c_str(), acl_name, acl, size);
}

// Whether an entry made in the directory `dir` would take from it, as root,
// access that `source` does not give: the group of a set-group-ID directory,
// where it is neither the source's nor the run's own, or a default ACL.
bool hands_access(int dir, const struct stat& source)
{
    struct stat st;
    if (!has_root_power() || ::fstat(dir, &st) != 0)
        return false;
    if ((st.st_mode & S_ISGID) && st.st_gid != source.st_gid && st.st_gid != ::getegid())
        return true;
    return ::fgetxattr(dir, default_acl_name, nullptr, 0) > 0;
}

// Takes back from the new entry `fd`, described by `made`, what its directory
// handed it as root: the group of a set-group-ID directory, for the source's,
// and the ACLs of a default ACL, where the source has none of its own (a
// source's ACL replaces the access ACL later). `refused` where the filesystem
// refuses either, which leaves the copy only its owner's bits; false, with the
// reason in `ec`, on any other failure.
bool take_back_handed_access(int fd, struct stat& made, const struct stat& source, bool source_has_acl, bool& refused,
                             boost::system::error_code& ec)
{
    refused = false;
    if (!has_root_power())
        return true;
    if (made.st_gid != source.st_gid && made.st_gid != ::getegid()) {
        if (::fchown(fd, static_cast<uid_t>(-1), source.st_gid) == 0)
            made.st_gid = source.st_gid;
        else if (!has_role(errno, error_role::bits_refused))
            return fail_with_errno(ec);
        else
            refused = true;
    }
    const auto remove = [&](const char* name) {
        if (::fremovexattr(fd, name) == 0 || has_no_acl(errno))
            return true;
        if (!has_role(errno, error_role::bits_refused))
            return fail_with_errno(ec);
        refused = true;
        return true;
    };
    if (!source_has_acl && has_extended_acl(fd) && !remove(acl_name))
        return false;
    return !S_ISDIR(made.st_mode) || ::fgetxattr(fd, default_acl_name, nullptr, 0) <= 0 || remove(default_acl_name);
}

} // namespace

mode_t creation_bits(int dir, const struct stat& source, mode_t mode)
{
    return hands_access(dir, source) ? mode & 0700 : mode;
}

access_acl access_acl_of(int fd)
{
    access_acl acl;
    // 32 entries, more than any source here names, fit in a buffer of 260 bytes;
    // a longer one is read at its size.
    std::string buffer(4 + 32 * 8, '\0');
    ssize_t got = read_acl(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == ERANGE && (got = read_acl(fd, nullptr, 0)) > 0) {
        buffer.resize(static_cast<std::size_t>(got));
        got = read_acl(fd, buffer.data(), buffer.size());
    }
    if (got < 0) {
        acl.known = has_no_acl(errno);
        return acl;
    }
    if (got > base_acl_size)
        acl.value.assign(buffer.data(), static_cast<std::size_t>(got));
    return acl;
}

bool apply_source_bits(int fd, const struct stat& source, const access_acl& acl, error_code& ec)
{
    struct stat made;
    if (::fstat(fd, &made) != 0)
        return fail_with_errno(ec);
    mode_t bits = source.st_mode & 07777;
    bool refused;
    if (!take_back_handed_access(fd, made, source, !acl.value.empty(), refused, ec))
        return false;
    if (refused)
        bits &= 0700;
    // Set before the bits, which then shape its mask as they shape the source's.
    bool acl_kept = acl.value.empty();
    if (!acl_kept && ::fsetxattr(fd, acl_name, acl.value.data(), acl.value.size(), 0) == 0)
        acl_kept = true;
    else if (!acl_kept && !has_role(errno, error_role::bits_refused))
        return fail_with_errno(ec);
    if (!acl_kept || !acl.known)
        bits &= 0700;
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

int make_directory_exactly(int dir, const char* name, mode_t mode)
{
    const mode_t umask_before = ::umask(0);
    const int made = ::mkdirat(dir, name, mode);
    const int error = errno;
    ::umask(umask_before);
    errno = error;
    return made;
}
