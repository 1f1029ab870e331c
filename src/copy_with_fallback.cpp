#include "copy_with_fallback.hpp"

#include "byte_copy.hpp"
#include "copy_by_kind.hpp"
#include "error_roles.hpp"
#include "fail_with_errno.hpp"
#include "new_entry.hpp"
#include "partial_copy_guard.hpp"
#include "privilege.hpp"

#include <sys/stat.h>

#include <cerrno>

using boost::system::error_code;

namespace {

// Whether the byte copy may follow a copy by kind that ended as `by_kind` with
// `ec`. Where it may not, `ec` is the reason the run gives.
bool byte_copy_may_follow(const source_file& source, kind_copy by_kind, error_code& ec)
{
    // A name taken is taken for every way of copying.
    if (has_role(ec.value(), error_role::name_taken))
        return false;
    // Tried again, it would fail the same way, or hide the storage's error.
    if (has_role(ec.value(), error_role::storage_failed))
        return false;
    // A regular file has a named copy of its own for every method refused: what
    // failed it would fail the byte copy too, or be hidden by it.
    if (source.kind() == source_kind::regular)
        return false;
    if (source.kind() != source_kind::link)
        return true;
    // A link stays a link wherever the filesystem holds links.
    if (by_kind != kind_copy::not_my_kind)
        return false;
    // The byte copy would follow another user's link.
    if (!may_follow_link_of(source.status().st_uid))
        return fail_with(EACCES, ec);
    return true;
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
    // A name still taken by this run's own entry would fail the byte copy too.
    if (removed && byte_copy_may_follow(source, by_kind, ec)) {
        error_code fallback_ec;
        if (copy_bytes(source, dir, guard, lock, fallback_ec)) {
            guard.disarm();
            outcome.result = copy_result::made_by_bytes;
            return outcome;
        }
        removed = guard.remove(outcome.removal_error);
        // A kind without a copy of its own says nothing; the byte copy's error does.
        if (by_kind == kind_copy::not_my_kind)
            ec = fallback_ec;
    }
    // What stays is named in the outcome, not removed behind the caller's back.
    outcome.partial_copy_left = !removed;
    guard.disarm();
    return outcome;
}
