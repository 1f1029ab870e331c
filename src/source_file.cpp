#include "source_file.hpp"

#include "descriptor_io.hpp"
#include "fail_with_errno.hpp"
#include "file_identity.hpp"
#include "path_walk.hpp"
#include "privilege.hpp"

#include <sys/vfs.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using boost::system::error_code;

// Whether the device open as `fd` is on selinuxfs: SELinux's null device, which
// the kernel puts in place of a descriptor the policy does not let a program it
// starts inherit (a pipe of another domain's on standard input). Copying it
// would report an empty copy made of data the run was never given.
static bool is_selinux_null_device(int fd)
{
    constexpr unsigned long selinuxfs = 0xf97cff8c;
    struct statfs fs;
    return ::fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == selinuxfs;
}

bool source_file::open(const boost::filesystem::path& path, error_code& ec)
{
    walked_path found;
    if (!walk_path(AT_FDCWD, path.string(), to_the_file_itself, found, ec))
        return false;
    // A link that ends at one of the caller's descriptors stands for what the
    // descriptor holds: a pipe's data, say, not a link to a number.
    struct stat link;
    walked_path target;
    error_code no_descriptor;
    if (::fstat(found.file.get(), &link) == 0 && S_ISLNK(link.st_mode) && may_follow_link_of(link.st_uid) &&
        walk_path(found.parent.get(), found.name, through_links, target, no_descriptor) && target.descriptor >= 0)
        found = std::move(target);
    parent_ = std::move(found.parent);
    name_ = std::move(found.name);
    handle_ = std::move(found.file);
    from_descriptor_ = found.descriptor >= 0;
    if (::fstat(handle_.get(), &status_) != 0)
        return fail_with_errno(ec);
    if (S_ISCHR(status_.st_mode) && is_selinux_null_device(handle_.get()))
        return fail_with(EACCES, ec);
    // A socket can never be opened, and so never read: refused unopened, as a
    // kind without a copy, wherever it stands, with no policy's denial of an open.
    if (S_ISSOCK(status_.st_mode))
        return fail_with(ENOSYS, ec);
    if (kind() == source_kind::regular)
        contents_ = open_for_reading(ec);
    return kind() != source_kind::regular || contents_;
}

source_kind source_file::kind() const
{
    if (S_ISREG(status_.st_mode))
        return source_kind::regular;
    if (S_ISLNK(status_.st_mode))
        return source_kind::link;
    if (S_ISDIR(status_.st_mode))
        return source_kind::directory;
    return source_kind::other;
}

bool source_file::read_link(std::string& target, error_code& ec) const
{
    return ::read_link(handle_.get(), target, ec);
}

// Takes `in` only while it is the file `looked_up`: a path that leads elsewhere
// now, or a /proc that is not the kernel's, gives "No such file or directory".
static unique_fd only_if_looked_up(unique_fd in, const struct stat& looked_up)
{
    struct stat now;
    if (in && (::fstat(in.get(), &now) != 0 || !(identity_of(now) == identity_of(looked_up)))) {
        in.close();
        errno = ENOENT;
    }
    return in;
}

// Opens `name` in `dir` again, and takes it only while it is the file `looked_up`.
static unique_fd open_by_name_again(int dir, const std::string& name, const struct stat& looked_up, int flags)
{
    return only_if_looked_up(unique_fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW)), looked_up);
}

// Reopens the looked-up file `file`, named `name` in `dir`, for reading: through
// /proc, which opens that very file, not a path; without /proc, by its name while
// it leads there. A writer finds a pipe by its name, so a pipe is opened by it.
static unique_fd reopen(int dir, const std::string& name, int file, int flags)
{
    struct stat st;
    if (::fstat(file, &st) != 0)
        return unique_fd();
    if (S_ISFIFO(st.st_mode))
        return open_by_name_again(dir, name, st, flags);
    unique_fd in(::open(descriptor_path(file).c_str(), flags));
    if (!in && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
        return open_by_name_again(dir, name, st, flags);
    return only_if_looked_up(std::move(in), st);
}

// What the caller's descriptor `file` holds, read from that descriptor; a
// regular file through a new open of that very file, so that the copy starts
// at its beginning and the caller's offset stays where it is.
static unique_fd read_descriptor(int file, int flags)
{
    struct stat st;
    if (::fstat(file, &st) != 0)
        return unique_fd();
    if (S_ISREG(st.st_mode))
        return only_if_looked_up(unique_fd(::open(descriptor_path(file).c_str(), flags)), st);
    return unique_fd(::fcntl(file, F_DUPFD_CLOEXEC, 0));
}

unique_fd source_file::open_for_reading(error_code& ec) const
{
    constexpr int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC;
    unique_fd in;
    if (from_descriptor_) {
        in = read_descriptor(handle_.get(), flags);
    } else if (kind() != source_kind::link) {
        in = reopen(parent_.get(), name_, handle_.get(), flags);
    } else if (!may_follow_link_of(status_.st_uid)) {
        fail_with(EACCES, ec);
        return in;
    } else {
        std::string target;
        walked_path file;
        if (!read_link(target, ec) || !walk_path(parent_.get(), target, through_links, file, ec))
            return in;
        in = reopen(file.parent.get(), file.name, file.file.get(), flags);
    }
    if (!in)
        fail_with_errno(ec);
    return in;
}
