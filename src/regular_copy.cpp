#include "regular_copy.hpp"

#include "data_copy.hpp"
#include "descriptor_io.hpp"
#include "error_roles.hpp"
#include "fail_with_errno.hpp"
#include "file_identity.hpp"
#include "new_entry.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using boost::system::error_code;

namespace {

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
    const struct stat& bits_from = source.status();
    unique_fd out = guard.create_file(creation_bits(guard.destination(), bits_from, bits_from.st_mode & 0777), ec);
    if (!out)
        return false;
    if (!fill_regular_file(source, out, bits_from, ec))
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
        guard.record(dir, unnamed);
        return true;
    }
    struct stat linked;
    if (::fstatat(dir, name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    guard.record(dir, linked);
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

} // namespace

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
