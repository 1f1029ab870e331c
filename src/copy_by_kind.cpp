#include "copy_by_kind.hpp"

#include "error_roles.hpp"
#include "fail_with_errno.hpp"
#include "new_entry.hpp"
#include "path_walk.hpp"
#include "privilege.hpp"
#include "regular_copy.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using boost::system::error_code;

namespace {

// Opens the link just made as `name` in `where` and records it, only while it is
// a link that holds `target`: made in place, the link under the name may be one
// another user put there first, which is neither handed over nor removed.
bool record_link(int where, const std::string& name, const std::string& target, partial_copy_guard& guard,
                 unique_fd& link)
{
    link = unique_fd(::openat(where, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!link || ::fstat(link.get(), &st) != 0)
        return false;
    std::string held;
    error_code unread;
    if (!S_ISLNK(st.st_mode) || !read_link(link.get(), held, unread) || held != target) {
        errno = EEXIST;
        return false;
    }
    guard.record(where, st);
    return true;
}

// A link is made, and handed to its owner, in the staging directory, where no
// other user can put another link of root's in its place; where there is none,
// under its name, and handed over through the handle that was checked. A copy
// of a link that the run would not follow stays its owner's, so that no later
// run follows it as a link of its own. A filesystem that holds no links leaves
// it to the byte copy.
kind_copy copy_link(const source_file& source, partial_copy_guard& guard, const std::string& name, error_code& ec)
{
    std::string target;
    if (!source.read_link(target, ec))
        return kind_copy::failed;
    const staging_outcome staged = guard.stage(ec);
    if (staged == staging_outcome::failed)
        return kind_copy::failed;
    const int where = guard.where();
    unique_fd link;
    const bool made = guard.create(
        [&] {
            return ::symlinkat(target.c_str(), where, name.c_str()) == 0 &&
                   record_link(where, name, target, guard, link);
        },
        ec);
    if (!made)
        return has_role(ec.value(), error_role::links_not_held) ? kind_copy::not_my_kind : kind_copy::failed;
    const struct stat& owner = source.status();
    if (!may_follow_link_of(owner.st_uid) &&
        ::fchownat(link.get(), "", owner.st_uid, owner.st_gid, AT_EMPTY_PATH) != 0) {
        fail_with_errno(ec);
        return kind_copy::failed;
    }
    return staged == staging_outcome::in_place || guard.place(false, ec) ? kind_copy::made : kind_copy::failed;
}

// Makes the directory `name` in the staging directory and opens it: no other
// user can swap another directory in for it there. Where it cannot be opened,
// the entry is recorded by its name, so that it is removed.
unique_fd make_directory(int staging, const std::string& name, partial_copy_guard& guard, error_code& ec)
{
    return guard.create(
        [&] {
            unique_fd made;
            if (::mkdirat(staging, name.c_str(), 0700) != 0)
                return made;
            made = unique_fd(::openat(staging, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat st;
            if (!made) {
                const int error = errno;
                guard.record_by_name(staging, S_IFDIR, st);
                errno = error;
            } else if (::fstat(made.get(), &st) != 0) {
                made.close();
            } else {
                guard.record(staging, st);
            }
            return made;
        },
        ec);
}

// Where the filesystem keeps no private directory, or cannot move one without
// replacing what stands there (FUSE without rename2), the directory is made
// under its name, with its bits at creation, and never changed after: it cannot
// be proven to be the one made.
bool make_directory_in_place(const source_file& source, int dir, const std::string& name, partial_copy_guard& guard,
                             error_code& ec)
{
    // An ACL that names others cannot be given to a directory never changed
    // after its creation, nor a group or ACL its parent hands it taken back: it
    // keeps only its owner's bits.
    const access_acl acl = access_acl_of(source.handle());
    const mode_t bits =
        creation_bits(dir, source.status(), source.status().st_mode & (acl.known && acl.value.empty() ? 01777 : 0700));
    return guard.create(
        [&] {
            struct stat st;
            return make_directory_exactly(dir, name.c_str(), bits) == 0 && guard.record_by_name(dir, S_IFDIR, st);
        },
        ec);
}

bool copy_directory(const source_file& source, int dir, const std::string& name, partial_copy_guard& guard,
                    error_code& ec)
{
    const staging_outcome staged = guard.stage(ec);
    if (staged == staging_outcome::in_place)
        return make_directory_in_place(source, dir, name, guard, ec);
    if (staged == staging_outcome::failed)
        return false;
    const unique_fd made = make_directory(guard.where(), name, guard, ec);
    if (!made || !apply_source_bits(made.get(), source.status(), access_acl_of(source.handle()), ec) ||
        !flush_to_storage(made.get(), ec))
        return false;
    if (guard.place(true, ec))
        return true;
    if (!has_role(ec.value(), error_role::no_exclusive_move) || !guard.remove(ec))
        return false;
    return make_directory_in_place(source, dir, name, guard, ec);
}

// Made or failed, as the copy of a kind that has one.
kind_copy made_or_failed(bool made)
{
    return made ? kind_copy::made : kind_copy::failed;
}

} // namespace

kind_copy copy_by_kind(const source_file& source, int dir, const std::string& name, partial_copy_guard& guard,
                       error_code& ec)
{
    switch (source.kind()) {
    case source_kind::link:
        return copy_link(source, guard, name, ec);
    case source_kind::directory:
        return made_or_failed(copy_directory(source, dir, name, guard, ec));
    case source_kind::regular:
        return made_or_failed(copy_regular_file(source, dir, name, guard, ec));
    case source_kind::other:
        break;
    }
    return kind_copy::not_my_kind;
}
