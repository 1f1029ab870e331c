#include "copy_by_kind.hpp"

#include "descriptor_io.hpp"
#include "error_roles.hpp"
#include "fail_with_errno.hpp"
#include "file_copy.hpp"
#include "file_identity.hpp"
#include "new_entry.hpp"
#include "path_walk.hpp"
#include "privilege.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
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
    guard.record(st);
    return true;
}

// A link is made, and handed to its owner, in the staging directory, where no
// other user can put another link of root's in its place; where there is none,
// under its name, and handed over through the handle that was checked. A copy
// of a link that the run would not follow stays its owner's, so that no later
// run follows it as a link of its own. A filesystem that holds no links leaves
// it to the byte copy.
kind_copy copy_link(const source_file& source, int dir, partial_copy_guard& guard, const std::string& name,
                    error_code& ec)
{
    std::string target;
    if (!source.read_link(target, ec))
        return kind_copy::failed;
    const int staging = guard.stage(ec);
    const bool in_place = staging < 0 && ec.value() == ENOTSUP;
    if (staging < 0 && !in_place)
        return kind_copy::failed;
    const int where = in_place ? dir : staging;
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
    return in_place || guard.place(ec) ? kind_copy::made : kind_copy::failed;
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
                guard.record_by_name(S_IFDIR, st);
                errno = error;
            } else if (::fstat(made.get(), &st) != 0) {
                made.close();
            } else {
                guard.record(st);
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
    // after its creation: it keeps only its owner's bits.
    const access_acl acl = access_acl_of(source.handle());
    const mode_t bits = source.status().st_mode & (acl.known && acl.value.empty() ? 01777 : 0700);
    const mode_t umask_before = ::umask(0);
    const bool made = guard.create(
        [&] {
            struct stat st;
            return ::mkdirat(dir, name.c_str(), bits) == 0 && guard.record_by_name(S_IFDIR, st);
        },
        ec);
    ::umask(umask_before);
    return made;
}

bool copy_directory(const source_file& source, int dir, const std::string& name, partial_copy_guard& guard,
                    error_code& ec)
{
    const int staging = guard.stage(ec);
    if (staging < 0 && ec.value() == ENOTSUP)
        return make_directory_in_place(source, dir, name, guard, ec);
    if (staging < 0)
        return false;
    const unique_fd made = make_directory(staging, name, guard, ec);
    if (!made || !apply_source_bits(made.get(), source.status(), access_acl_of(source.handle()), ec) ||
        !flush_to_storage(made.get(), ec))
        return false;
    if (guard.place(ec))
        return true;
    if (ec.value() != EINVAL || !guard.remove(ec))
        return false;
    return make_directory_in_place(source, dir, name, guard, ec);
}

// The data, from its start, the bits of `bits_from` and the flush of a new regular file.
bool fill_regular_file(const source_file& source, unique_fd& out, const struct stat& bits_from, error_code& ec)
{
    if (::lseek(source.contents(), 0, SEEK_SET) != 0)
        return fail_with_errno(ec);
    return copy_file_data(source.contents(), out.get(), ec) &&
           apply_source_bits(out.get(), bits_from, access_acl_of(source.contents()), ec) &&
           flush_to_storage(out.get(), ec);
}

// The copy where no unnamed file can be made: the file is named from the start.
bool copy_to_named_file(const source_file& source, partial_copy_guard& guard, error_code& ec)
{
    unique_fd out = guard.create_file(source.status().st_mode & 0777, ec);
    if (!out)
        return false;
    if (!fill_regular_file(source, out, source.status(), ec))
        return false;
    return out.close() == 0 || fail_with_errno(ec);
}

// Gives the unnamed file open as `fd`, described by `unnamed`, the name `name`
// in `dir`, never replacing what stands there, and records what the link made.
// Through /proc, which asks for no capability, and taken only while the name
// holds that very file: a /proc that is not the kernel's could link another.
// By its descriptor (AT_EMPTY_PATH, CAP_DAC_READ_SEARCH's) only where there is
// no /proc, so that a policy never sees the capability asked for.
bool link_unnamed_file(int fd, const struct stat& unnamed, int dir, const std::string& name, partial_copy_guard& guard)
{
    if (::linkat(AT_FDCWD, descriptor_path(fd).c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (!has_role(errno, error_role::method_refused) || ::access("/proc/self/fd", F_OK) == 0 ||
            ::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) != 0)
            return false;
        guard.record(unnamed);
        return true;
    }
    struct stat linked;
    if (::fstatat(dir, name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    guard.record(linked);
    if (identity_of(linked) == identity_of(unnamed))
        return true;
    errno = ENOENT;
    return false;
}

// Gives the unnamed file `file`, still empty, the compression of the
// directory `dir` (FS_COMPR_FL, as f2fs sets it per directory): a file made by
// name there takes it, an unnamed one does not. A filesystem without the flag,
// or one that refuses it, keeps the copy as it makes it: the same bytes,
// uncompressed.
void compress_like_the_directory(int dir, int file)
{
    int flags = 0;
    if (::ioctl(dir, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_COMPR_FL) == 0 ||
        ::ioctl(file, FS_IOC_GETFLAGS, &flags) != 0)
        return;
    flags |= FS_COMPR_FL;
    ::ioctl(file, FS_IOC_SETFLAGS, &flags);
}

// A regular file's copy appears under its name only whole and flushed: it is
// made as an unnamed file in the destination and linked once complete, so a
// stop, a kill or a power cut during the copy leaves nothing under any name.
bool copy_regular_file(const source_file& source, int dir, const std::string& name, partial_copy_guard& guard,
                       error_code& ec)
{
    unique_fd out(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!out && has_role(errno, error_role::method_refused))
        return copy_to_named_file(source, guard, ec);
    if (!out)
        return fail_with_errno(ec);
    compress_like_the_directory(dir, out.get());
    // The kernel's protected_hardlinks lets a file be linked without a
    // capability only while its owner may read and write it: a copy whose bits
    // deny the owner either is linked with both added, then given its own.
    struct stat linkable = source.status();
    const bool owner_bits_added = (linkable.st_mode & 0600) != 0600;
    linkable.st_mode |= 0600;
    if (!fill_regular_file(source, out, linkable, ec))
        return false;
    struct stat st;
    if (::fstat(out.get(), &st) != 0)
        return fail_with_errno(ec);
    const bool linked = guard.create([&] { return link_unnamed_file(out.get(), st, dir, name, guard); }, ec);
    // What a link that was refused made under the name goes before the named copy.
    if (!linked && has_role(ec.value(), error_role::method_refused))
        return guard.remove(ec) && copy_to_named_file(source, guard, ec);
    if (!linked)
        return false;
    if (owner_bits_added && !(apply_source_bits(out.get(), source.status(), access_acl_of(source.contents()), ec) &&
                              flush_to_storage(out.get(), ec)))
        return false;
    return out.close() == 0 || fail_with_errno(ec);
}

} // namespace

kind_copy copy_by_kind(const source_file& source, int dir, const std::string& name, partial_copy_guard& guard,
                       error_code& ec)
{
    bool made;
    switch (source.status().st_mode & S_IFMT) {
    case S_IFLNK:
        return copy_link(source, dir, guard, name, ec);
    case S_IFDIR:
        made = copy_directory(source, dir, name, guard, ec);
        break;
    case S_IFREG:
        made = copy_regular_file(source, dir, name, guard, ec);
        break;
    default:
        return kind_copy::not_my_kind;
    }
    return made ? kind_copy::made : kind_copy::failed;
}
