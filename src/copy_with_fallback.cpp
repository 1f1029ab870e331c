#include "copy_with_fallback.hpp"

#include "fail_with_errno.hpp"

#include "byte_copy.hpp"
#include "file_copy.hpp"
#include "messages.hpp"
#include "new_entry.hpp"
#include "partial_copy_guard.hpp"
#include "source_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using boost::system::error_code;
using boost::system::system_category;

bool name_is_free(int dir, const std::string& name, error_code& ec)
{
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        ec.assign(EEXIST, system_category());
        return false;
    }
    if (errno == ENOENT)
        return true;
    return fail_with_errno(ec);
}

static bool copy_link(const source_file& source, int dir, const std::string& name, partial_copy_guard& guard,
                      error_code& ec)
{
    std::string target;
    if (!source.read_link(target, ec))
        return false;
    const unique_fd made = guard.create([&] {
        return ::symlinkat(target.c_str(), dir, name.c_str()) == 0
                   ? ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)
                   : -1;
    });
    return made || fail_with_errno(ec);
}

static bool copy_directory(const source_file& source, int dir, const std::string& name, partial_copy_guard& guard,
                           error_code& ec)
{
    const unique_fd made = guard.create([&] {
        return ::mkdirat(dir, name.c_str(), source.status().st_mode & 0777) == 0
                   ? ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                   : -1;
    });
    if (!made)
        return fail_with_errno(ec);
    return apply_source_bits(made.get(), source.status(), ec) && flush_to_storage(made.get(), ec);
}

static bool copy_regular_file(const source_file& source, int dir, const std::string& name, partial_copy_guard& guard,
                              error_code& ec)
{
    const unique_fd in = source.open_for_reading(ec);
    if (!in)
        return false;
    unique_fd out = guard.create([&] {
        return ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        source.status().st_mode & 0777);
    });
    if (!out)
        return fail_with_errno(ec);
    if (!copy_file_data(in.get(), out.get(), ec) || !apply_source_bits(out.get(), source.status(), ec) ||
        !flush_to_storage(out.get(), ec))
        return false;
    // A failed close can mean the data never reached the file.
    return out.close() == 0 || fail_with_errno(ec);
}

// The copy by the source's own kind; other kinds are refused with ENOSYS.
static bool copy_by_kind(const source_file& source, int dir, const std::string& name, partial_copy_guard& guard,
                         error_code& ec)
{
    const mode_t kind = source.status().st_mode & S_IFMT;
    if (kind == S_IFLNK)
        return copy_link(source, dir, name, guard, ec);
    if (kind == S_IFDIR)
        return copy_directory(source, dir, name, guard, ec);
    if (kind == S_IFREG)
        return copy_regular_file(source, dir, name, guard, ec);
    ec.assign(ENOSYS, system_category());
    return false;
}

// Run as root, the byte copy follows only a link that root or the caller owns,
// as the kernel's protected_symlinks rule does: another user's link could lead
// to any file root can read.
static bool may_follow(const source_file& source)
{
    const uid_t owner = source.status().st_uid;
    return ::geteuid() != 0 || owner == 0 || owner == ::getuid();
}

bool copy_with_fallback(const fs::path& source_path, const file_identity& checked, int dir, const std::string& name,
                        const std::string& destination, directory_lock& lock)
{
    error_code ec;
    source_file source;
    if (!source.open(source_path, checked, ec)) {
        message::copy_failed(source_path, destination, ec);
        return false;
    }
    partial_copy_guard guard(dir, name.c_str());
    // The flush of the directory makes the new entry, and the deletions before it, durable.
    if (copy_by_kind(source, dir, name, guard, ec) && flush_to_storage(dir, ec)) {
        guard.disarm();
        message::copied(source_path, destination);
        return true;
    }
    guard.remove();

    // The refusal of a kind says nothing; the byte copy's own error does.
    const mode_t kind = source.status().st_mode & S_IFMT;
    const bool refused_kind = kind != S_IFREG && kind != S_IFDIR && kind != S_IFLNK;
    error_code fallback_ec;
    if (source.is_link() && !may_follow(source)) {
        ec.assign(EACCES, system_category());
    } else if (copy_by_chunks(source, dir, name, guard, lock, fallback_ec) && flush_to_storage(dir, fallback_ec)) {
        guard.disarm();
        return true;
    } else {
        guard.remove();
        if (refused_kind)
            ec = fallback_ec;
    }
    message::copy_failed(source_path, destination, ec);
    return false;
}
