#include "source_file.hpp"

#include "fail_with_errno.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using boost::system::error_code;
using boost::system::system_category;

static bool is_file(const struct stat& st, const file_identity& file)
{
    return st.st_dev == file.device && st.st_ino == file.inode;
}

bool source_file::open(const boost::filesystem::path& path, const file_identity& checked, error_code& ec)
{
    checked_ = checked;
    const std::string& text = path.string();
    const std::size_t slash = text.rfind('/');
    name_ = slash == std::string::npos ? text : text.substr(slash + 1);
    int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    if (name_.empty() || name_ == "." || name_ == "..") {
        // A trailing slash or dot names a directory, through any links.
        name_ = text;
        flags = O_PATH | O_CLOEXEC;
        parent_ = unique_fd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    } else {
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
        parent_ = unique_fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!parent_)
        return fail_with_errno(ec);
    handle_ = unique_fd(::openat(parent_.get(), name_.c_str(), flags));
    if (!handle_ || ::fstat(handle_.get(), &status_) != 0)
        return fail_with_errno(ec);
    // The file the run checked may have been replaced since: what stands there
    // now is not the source the caller named.
    struct stat leads_to = status_;
    std::string target;
    if (is_link() && (!read_link(target, ec) || ::fstatat(parent_.get(), target.c_str(), &leads_to, 0) != 0)) {
        ec.assign(ENOENT, system_category());
        return false;
    }
    if (!is_file(leads_to, checked_)) {
        ec.assign(ENOENT, system_category());
        return false;
    }
    return true;
}

bool source_file::read_link(std::string& target, error_code& ec) const
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlinkat(handle_.get(), "", buffer, sizeof buffer);
    if (length < 0)
        return fail_with_errno(ec);
    if (static_cast<std::size_t>(length) == sizeof buffer) {
        ec.assign(ENAMETOOLONG, system_category());
        return false;
    }
    target.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

unique_fd source_file::open_for_reading(error_code& ec) const
{
    constexpr int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC;
    unique_fd in;
    if (is_link()) {
        std::string target;
        if (!read_link(target, ec))
            return in;
        in = unique_fd(::openat(parent_.get(), target.c_str(), flags));
        struct stat opened;
        if (in && (::fstat(in.get(), &opened) != 0 || !is_file(opened, checked_))) {
            in.close();
            errno = ENOENT;
        }
    } else if (S_ISFIFO(status_.st_mode)) {
        // A writer finds a pipe by its name, so the run reads the pipe the name
        // leads to, as long as it is the one looked up.
        in = open_by_name_again(flags);
    } else {
        // Reopening the handle through /proc opens that very file, not the path.
        char reopen[64];
        std::snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", handle_.get());
        in = unique_fd(::open(reopen, flags));
        if (!in && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
            in = open_by_name_again(flags);
    }
    if (!in)
        fail_with_errno(ec);
    return in;
}

// Without /proc: the name once more, taken only while it leads to the file looked up.
unique_fd source_file::open_by_name_again(int flags) const
{
    unique_fd in(::openat(parent_.get(), name_.c_str(), flags | O_NOFOLLOW));
    struct stat now;
    if (in && (::fstat(in.get(), &now) != 0 || !is_file(now, checked_))) {
        in.close();
        errno = ENOENT;
    }
    return in;
}
