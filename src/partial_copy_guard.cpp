/*
 * Tracks one new entry from its creation until it is kept or removed. An entry is made inside
 * create(), whose callback records it before the held signals act again; where() gives the
 * directory to make it in, which stage() and place() switch through staged_. Unless disarm() came
 * first, destruction goes through remove().
 */
#include "partial_copy_guard.hpp"

#include "fail_with_errno.hpp"

#include <fcntl.h>

partial_copy_guard::partial_copy_guard(int dir, const char* name)
    : name_(name), dir_(dir), staging_(dir, name_, removal_)
{
}

partial_copy_guard::~partial_copy_guard()
{
    // Left without disarm(): the copy was not kept (an exception on the way out).
    if (armed_) {
        boost::system::error_code ignored;
        remove(ignored);
    }
    disarm();
}

void partial_copy_guard::record(int where, const struct stat& made)
{
    removal_.record(made_entry::copy, where, name_.c_str(), made);
}

bool partial_copy_guard::record_by_name(int where, mode_t kind, struct stat& made)
{
    if (::fstatat(where, name_.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if ((made.st_mode & S_IFMT) != kind) {
        // create() reads errno once its callback returns false, so the mismatch has to be reported
        // there.
        errno = EEXIST;
        return false;
    }
    record(where, made);
    return true;
}

unique_fd partial_copy_guard::create_file(mode_t mode, boost::system::error_code& ec)
{
    return create(
        [&] {
            unique_fd file(::openat(dir_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            struct stat made;
            if (file && ::fstat(file.get(), &made) == 0)
                record(dir_, made);
            return file;
        },
        ec);
}

staging_outcome partial_copy_guard::stage(boost::system::error_code& ec)
{
    const staging_outcome outcome = staging_.make(ec);
    // Both in_place and failed leave this false, so where() then answers with the destination.
    staged_ = outcome == staging_outcome::staged;
    return outcome;
}

int partial_copy_guard::where() const
{
    return staged_ ? staging_.handle() : dir_;
}

bool partial_copy_guard::place(bool is_directory, boost::system::error_code& ec)
{
    if (!staging_.place(is_directory, ec))
        return false;
    // Reached only after a successful move; on failure where() still gives the staging directory.
    staged_ = false;
    return true;
}

bool partial_copy_guard::remove(boost::system::error_code& ec)
{
    // The entry goes first, since a directory must be empty before it can be removed; only this
    // step's error decides the result.
    const int error = removal_.remove(made_entry::copy);
    staging_.remove();
    staged_ = false;
    return error == 0 || fail_with(error, ec);
}

void partial_copy_guard::disarm()
{
    removal_.forget();
    armed_ = false;
}
