#include "error_roles.hpp"

#include <cerrno>

namespace {

// ENOTSUP is EOPNOTSUPP on Linux; both are listed for systems where they differ.
constexpr int method_refused[] = {EOPNOTSUPP, ENOTSUP, ENOSYS, EINVAL, EISDIR, ENOENT, EPERM, EACCES, EXDEV, EBADF, 0};
constexpr int storage_failed[] = {ENOSPC, EDQUOT, EIO, EROFS, EFBIG, 0};
constexpr int flush_not_offered[] = {EINVAL, ENOSYS, EOPNOTSUPP, ENOTSUP, 0};
constexpr int bits_refused[] = {EPERM, ENOSYS, EOPNOTSUPP, ENOTSUP, 0};
constexpr int name_taken[] = {EEXIST, 0};
constexpr int no_exclusive_move[] = {EINVAL, ENOSYS, 0};
// FAT and exFAT refuse a link with EPERM, FUSE without links with ENOSYS or EOPNOTSUPP.
constexpr int links_not_held[] = {EPERM, ENOSYS, EOPNOTSUPP, ENOTSUP, 0};

} // namespace

const int* errors_of(error_role role)
{
    switch (role) {
    case error_role::method_refused:
        return method_refused;
    case error_role::storage_failed:
        return storage_failed;
    case error_role::flush_not_offered:
        return flush_not_offered;
    case error_role::bits_refused:
        return bits_refused;
    case error_role::name_taken:
        return name_taken;
    case error_role::no_exclusive_move:
        return no_exclusive_move;
    case error_role::links_not_held:
        return links_not_held;
    }
    static constexpr int none[] = {0};
    return none;
}

bool has_role(int error, error_role role)
{
    // The closing 0 stops the scan before it is compared, so error 0 has no role.
    for (const int* e = errors_of(role); *e != 0; ++e)
        if (*e == error)
            return true;
    return false;
}
