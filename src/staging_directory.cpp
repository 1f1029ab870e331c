#include "staging_directory.hpp"

#include "error_roles.hpp"
#include "fail_with_errno.hpp"
#include "file_identity.hpp"
#include "new_entry.hpp"
#include "numbered_copies.hpp"

#include <sys/vfs.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <unistd.h>

using boost::system::error_code;

namespace {

// The one entry the directory open as `fd` holds, or nothing when it holds none
// or more than one; false when it cannot be listed.
bool only_entry(int fd, std::optional<std::string>& entry)
{
    entry.reset();
    char buffer[512];
    for (;;) {
        const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        for (ssize_t at = 0; at < got;) {
            const auto* listed = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += listed->d_reclen;
            const std::string_view listed_name(listed->d_name);
            if (listed_name == "." || listed_name == "..")
                continue;
            if (entry)
                return false;
            entry = std::string(listed_name);
        }
    }
}

// Whether the directory open as `fd` holds nothing.
bool is_empty_directory(int fd)
{
    std::optional<std::string> entry;
    return only_entry(fd, entry) && !entry;
}

// Whether the filesystem of `fd` keeps the owner and bits each entry is given.
// FAT, exFAT, FUSE and Android's sdcardfs may show the mount's for all.
bool keeps_owners_and_bits(int fd)
{
    constexpr unsigned long msdos = 0x4d44, exfat = 0x2011bab0, fuse = 0x65735546, sdcardfs = 0x5dca2df5;
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0)
        return true;
    const unsigned long type = static_cast<unsigned long>(fs.f_type);
    return type != msdos && type != exfat && type != fuse && type != sdcardfs;
}

// Removes `name` from the private directory `staging` if it is a link or an empty directory.
bool remove_staged_entry(int staging, const std::string& name)
{
    struct stat st;
    if (::fstatat(staging, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISLNK(st.st_mode))
        return ::unlinkat(staging, name.c_str(), 0) == 0;
    // AT_REMOVEDIR removes an empty directory only.
    return S_ISDIR(st.st_mode) && ::unlinkat(staging, name.c_str(), AT_REMOVEDIR) == 0;
}

staging_outcome failed_with(int error, error_code& ec)
{
    fail_with(error, ec);
    return staging_outcome::failed;
}

} // namespace

void remove_leftover_staging(int dir, const std::string& name)
{
    const std::string leftover_name = staging_name_of(name);
    const unique_fd staging(::openat(dir, leftover_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!staging || ::fstat(staging.get(), &st) != 0)
        return;
    const bool keeps = keeps_owners_and_bits(staging.get());
    // A run makes its staging directory 0700 and never changes it; a
    // set-group-ID parent adds its own bit.
    const bool runs_own = st.st_uid == ::geteuid() && (!keeps || (st.st_mode & 0777) == 0700);
    std::optional<std::string> held;
    if (!only_entry(staging.get(), held))
        return;
    // Where every entry shows the mount's owner, another user's directory cannot be
    // told from a leftover: only an empty one goes, which holds nothing of anyone's.
    if (!runs_own && (keeps || held))
        return;
    if (held && (*held != name || !remove_staged_entry(staging.get(), name)))
        return;
    // Removed only while its name still leads to the directory checked.
    struct stat now;
    if (::fstatat(dir, leftover_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && identity_of(now) == identity_of(st))
        ::unlinkat(dir, leftover_name.c_str(), AT_REMOVEDIR);
}

staging_directory::staging_directory(int dir, const std::string& name, stop_removal& removal)
    : dir_(dir), entry_name_(name), name_(staging_name_of(name)), removal_(removal)
{
}

staging_outcome staging_directory::make(error_code& ec)
{
    struct stat made;
    // Recorded as soon as it is made, and only while it is this user's: another
    // user's directory, swapped in before the look, stays.
    const bool recorded = removal_.while_held([&] {
        if (make_directory_exactly(dir_, name_.c_str(), 0700) != 0 ||
            ::fstatat(dir_, name_.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        removal_.record(made_entry::staging, dir_, name_.c_str(), made, true);
        return true;
    });
    // What stands under the name is not this run's: a stopped run's leftovers
    // were cleared before (remove_leftover_staging). It stays as it is.
    if (!recorded)
        return has_role(errno, error_role::name_taken) ? staging_outcome::in_place : failed_with(errno, ec);
    // Taken only while it is the one made: private to this run's user and empty,
    // so that what is made in it is out of every other user's reach.
    handle_ = unique_fd(::openat(dir_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!handle_ || ::fstat(handle_.get(), &st) != 0)
        return failed_with(errno, ec);
    const bool owner_shown = st.st_uid == ::geteuid();
    // Another user's directory, swapped in before it was recorded, where owners are kept.
    if (!(identity_of(st) == identity_of(made)) || !is_empty_directory(handle_.get()) ||
        (!owner_shown && keeps_owners_and_bits(handle_.get())))
        return failed_with(EEXIST, ec);
    // Shown writable by others, or owned by another: a filesystem that keeps no
    // bits or sets every owner itself (FAT, exFAT, FUSE), where no directory can
    // be kept from other users. The one made goes, whatever owner it shows.
    if ((st.st_mode & 022) != 0 || !owner_shown) {
        handle_.close();
        removal_.record(made_entry::staging, dir_, name_.c_str(), made, false);
        removal_.remove(made_entry::staging);
        return staging_outcome::in_place;
    }
    return staging_outcome::staged;
}

bool staging_directory::place(bool is_directory, error_code& ec)
{
    const char* name = entry_name_.c_str();
    const bool moved = removal_.while_held([&] {
        bool done = ::renameat2(handle_.get(), name, dir_, name, RENAME_NOREPLACE) == 0;
        // Without a rename that never replaces (FUSE without rename2), anything
        // but a directory is linked into place, which never replaces either.
        if (!done && has_role(errno, error_role::no_exclusive_move) && !is_directory &&
            ::linkat(handle_.get(), name, dir_, name, 0) == 0) {
            ::unlinkat(handle_.get(), name, 0);
            done = true;
        }
        if (done)
            removal_.moved(made_entry::copy, dir_);
        return done;
    });
    if (!moved)
        return fail_with_errno(ec);
    remove();
    return true;
}

void staging_directory::remove()
{
    removal_.remove(made_entry::staging);
}
