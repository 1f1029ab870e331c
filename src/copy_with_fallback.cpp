#include "copy_with_fallback.hpp"

#include "fail_with_errno.hpp"

#include "byte_copy.hpp"
#include "file_copy.hpp"
#include "file_identity.hpp"
#include "new_entry.hpp"
#include "partial_copy_guard.hpp"
#include "path_walk.hpp"
#include "source_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

using boost::system::error_code;
using boost::system::system_category;

namespace {

// Failures that a second try could only repeat, slowly: storage that is full,
// read-only or failing. The fallback would also hide an I/O error behind a
// flush of its own that works.
bool is_storage_failure(const error_code& ec)
{
    const int e = ec.value();
    return e == ENOSPC || e == EDQUOT || e == EIO || e == EROFS || e == EFBIG;
}

bool copy_link(const source_file& source, int dir, const std::string& name, partial_copy_guard& guard, error_code& ec)
{
    std::string target;
    if (!source.read_link(target, ec))
        return false;
    struct stat made_link;
    const bool made = guard.create(
        [&] { return ::symlinkat(target.c_str(), dir, name.c_str()) == 0 && guard.record_by_name(S_IFLNK, made_link); },
        ec);
    if (!made)
        return false;
    // Root's copy of another user's link stays that user's, so that no later run
    // follows it as a link of root's own.
    const struct stat& link = source.status();
    if (::geteuid() != 0 || link.st_uid == 0)
        return true;
    const unique_fd copy(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!copy || ::fstat(copy.get(), &st) != 0)
        return fail_with_errno(ec);
    if (!(identity_of(st) == identity_of(made_link))) {
        ec.assign(EEXIST, system_category());
        return false;
    }
    return ::fchownat(copy.get(), "", link.st_uid, link.st_gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0 ||
           fail_with_errno(ec);
}

bool is_empty_directory(int fd)
{
    char buffer[512];
    for (;;) {
        const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
        if (got <= 0)
            return got == 0;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            const std::string_view entry_name(entry->d_name);
            if (entry_name != "." && entry_name != "..")
                return false;
            at += entry->d_reclen;
        }
    }
}

// Makes the directory `name` and opens it, taking it only while it is still the
// empty directory of this run's user: one swapped in under the name is never
// changed ("File exists"). Where it cannot be opened, the entry is recorded by
// its name, so that it is removed.
unique_fd make_directory(const source_file& source, int dir, const std::string& name, partial_copy_guard& guard,
                         error_code& ec)
{
    return guard.create(
        [&] {
            unique_fd made;
            if (::mkdirat(dir, name.c_str(), source.status().st_mode & 0777) != 0)
                return made;
            made = unique_fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat st;
            if (!made) {
                const int error = errno;
                guard.record_by_name(S_IFDIR, st);
                errno = error;
            } else if (::fstat(made.get(), &st) != 0) {
                made.close();
            } else if (st.st_uid != ::geteuid() || !is_empty_directory(made.get())) {
                made.close();
                errno = EEXIST;
            } else {
                guard.record(st);
            }
            return made;
        },
        ec);
}

bool copy_directory(const source_file& source, int dir, const std::string& name, partial_copy_guard& guard,
                    error_code& ec)
{
    const unique_fd made = make_directory(source, dir, name, guard, ec);
    if (!made)
        return false;
    return apply_source_bits(made.get(), source.status(), ec) && flush_to_storage(made.get(), ec);
}

// The data, from its start, the bits and the flush of a new regular file.
bool fill_regular_file(const source_file& source, unique_fd& out, error_code& ec)
{
    if (::lseek(source.contents(), 0, SEEK_SET) != 0)
        return fail_with_errno(ec);
    return copy_file_data(source.contents(), out.get(), ec) && apply_source_bits(out.get(), source.status(), ec) &&
           flush_to_storage(out.get(), ec);
}

// The copy where no unnamed file can be made: the file is named from the start.
bool copy_to_named_file(const source_file& source, partial_copy_guard& guard, error_code& ec)
{
    unique_fd out = guard.create_file(source.status().st_mode & 0777, ec);
    if (!out)
        return false;
    if (!fill_regular_file(source, out, ec))
        return false;
    return out.close() == 0 || fail_with_errno(ec);
}

// What a filesystem or kernel without unnamed files, or without a way to link
// one, answers.
bool unnamed_files_refused(int error)
{
    return error == EOPNOTSUPP || error == ENOTSUP || error == EISDIR || error == EINVAL || error == ENOENT ||
           error == EPERM || error == ENOSYS;
}

// Gives the unnamed file open as `fd` the name `name` in `dir`, never replacing
// what stands there: by its descriptor where the run may, else through /proc.
bool link_unnamed_file(int fd, int dir, const std::string& name)
{
    if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0)
        return true;
    if (errno != ENOENT && errno != EPERM)
        return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, path, dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// A regular file's copy appears under its name only whole and flushed: it is
// made as an unnamed file in the destination and linked once complete, so a
// stop, a kill or a power cut during the copy leaves nothing under any name.
bool copy_regular_file(const source_file& source, int dir, const std::string& name, partial_copy_guard& guard,
                       error_code& ec)
{
    unique_fd out(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!out && unnamed_files_refused(errno))
        return copy_to_named_file(source, guard, ec);
    if (!out)
        return fail_with_errno(ec);
    if (!fill_regular_file(source, out, ec))
        return false;
    struct stat st;
    if (::fstat(out.get(), &st) != 0)
        return fail_with_errno(ec);
    const bool linked = guard.create(
        [&] {
            if (!link_unnamed_file(out.get(), dir, name))
                return false;
            guard.record(st);
            return true;
        },
        ec);
    if (!linked && unnamed_files_refused(ec.value()))
        return copy_to_named_file(source, guard, ec);
    if (!linked)
        return false;
    return out.close() == 0 || fail_with_errno(ec);
}

enum class kind_copy { made, failed, not_my_kind };

// The copy by the source's own kind: the one place that knows which kinds have one.
kind_copy copy_by_kind(const source_file& source, int dir, const std::string& name, partial_copy_guard& guard,
                       error_code& ec)
{
    bool made;
    switch (source.status().st_mode & S_IFMT) {
    case S_IFLNK:
        made = copy_link(source, dir, name, guard, ec);
        break;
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

// The byte copy makes its file, lets the lock go, and only then reads the source.
bool copy_bytes(const source_file& source, int dir, partial_copy_guard& guard, directory_lock& lock, error_code& ec)
{
    unique_fd out = create_byte_copy(source, guard, ec);
    if (!out)
        return false;
    lock.release();
    return fill_byte_copy(source, out, ec) && flush_to_storage(dir, ec);
}

} // namespace

copy_outcome copy_with_fallback(const source_file& source, int dir, const std::string& name, directory_lock& lock)
{
    copy_outcome outcome;
    partial_copy_guard guard(dir, name.c_str());
    error_code& ec = outcome.reason;
    // The flush of the directory makes the new entry, and the deletions before it, durable.
    const kind_copy by_kind = copy_by_kind(source, dir, name, guard, ec);
    if (by_kind == kind_copy::made && flush_to_storage(dir, ec)) {
        guard.disarm();
        outcome.result = copy_result::made;
        return outcome;
    }
    bool removed = guard.remove(outcome.removal_error);

    error_code fallback_ec;
    if (is_storage_failure(ec) || !removed) {
        // Tried again, it would fail the same way, or find the name taken.
    } else if (source.is_link() && !may_follow_link_of(source.status().st_uid)) {
        ec.assign(EACCES, system_category());
    } else if (copy_bytes(source, dir, guard, lock, fallback_ec)) {
        guard.disarm();
        outcome.result = copy_result::made_by_bytes;
        return outcome;
    } else {
        removed = guard.remove(outcome.removal_error);
        // A kind without a copy of its own says nothing; the byte copy's error does.
        if (by_kind == kind_copy::not_my_kind)
            ec = fallback_ec;
    }
    outcome.partial_copy_left = !removed;
    return outcome;
}
