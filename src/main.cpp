// rotcopy <source> <dest_dir> <prefix> <maxnum>
//
// Keeps a rotating set of numbered copies of one file: deletes the
// lowest-numbered copies beyond maxnum and copies the source under the next
// number. Every message goes to standard error.

#include "build_config.hpp"
#include "copy_with_fallback.hpp"
#include "directory_lock.hpp"
#include "exit_status.hpp"
#include "messages.hpp"
#include "numbered_copies.hpp"
#include "partial_copy_guard.hpp"
#include "path_walk.hpp"
#include "privilege.hpp"
#include "source_file.hpp"
#include "unique_fd.hpp"

#include <boost/filesystem/path.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <new>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

// atoi, saturating at the bounds of a 32-bit int as the 32-bit target's does,
// whatever the width of this build's long.
static int parse_maxnum(const char* word)
{
    return static_cast<int>(std::clamp<long long>(std::strtoll(word, nullptr, 10), INT_MIN, INT_MAX));
}

// Whether the source can be looked up, through the links the run may follow; its
// identity keeps it from pruning. A link the run may not follow exists, as a link,
// and one met on the way says nothing of what lies behind it: what another user's
// link leads to is not the run's to tell.
static bool source_exists(const fs::path& source, file_identity& identity)
{
    walked_path walked;
    boost::system::error_code ec;
    struct stat st;
    if (!walk_path(AT_FDCWD, source.string(), to_the_file_itself, walked, ec))
        return walked.refused_link;
    if (::fstat(walked.file.get(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode) && may_follow_link_of(st.st_uid)) {
        walked_path target;
        if (!walk_path(walked.parent.get(), walked.name, through_links, target, ec) ||
            ::fstat(target.file.get(), &st) != 0)
            return target.refused_link;
    }
    identity = identity_of(st);
    return true;
}

// Walks to the destination from a handle, component by component, making it
// and its missing parents on the way, and opens it once: every later step works
// in this directory, whatever the path leads to meanwhile. Prints why not.
static unique_fd open_destination(const fs::path& dest_dir)
{
    walked_path walked;
    boost::system::error_code ec;
    struct stat st;
    if (!walk_path(AT_FDCWD, dest_dir.string(), making_directories, walked, ec) ||
        ::fstat(walked.file.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        // A link the run may not follow, met where nothing had to be made, is
        // refused as the directory is opened.
        if (walked.refused_link && !walked.created)
            message::cannot_list_dir(dest_dir, ec);
        else
            message::cannot_create_dir(dest_dir);
        return unique_fd();
    }
    unique_fd dir(::openat(walked.file.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        message::cannot_list_dir(dest_dir, boost::system::error_code(errno, boost::system::system_category()));
    return dir;
}

// A warning for each copy that pruning kept.
static void report(const prune_outcome& pruned, const fs::path& dest_dir)
{
    for (const kept_copy& kept : pruned.kept) {
        if (kept.is_source)
            message::copy_is_source(copy_path(dest_dir, kept.name));
        else
            message::cannot_delete(copy_path(dest_dir, kept.name), kept.reason);
    }
}

// "Copied" for a copy made by its kind; nothing for one the byte copy made,
// whose silence callers know; the error, and the partial copy left, for a
// failed one.
static void report(const copy_outcome& copy, const fs::path& source, const std::string& destination)
{
    if (copy.result == copy_result::made)
        message::copied(source, destination);
    if (copy.result != copy_result::failed)
        return;
    message::copy_failed(source, destination, copy.reason);
    // A partial copy that stays is named, so that the caller can deal with it.
    if (copy.partial_copy_left)
        message::cannot_delete(destination, copy.removal_error);
}

static int run(char** argv)
{
    const fs::path source = argv[1];
    const fs::path dest_dir = argv[2];
    const std::string prefix = argv[3];
    const int maxnum = parse_maxnum(argv[4]);

    file_identity source_identity;
    if (!source_exists(source, source_identity)) {
        message::source_missing(source);
        return exit_run_stopped;
    }
    if (prefix.empty()) {
        message::prefix_empty(prefix);
        return exit_run_stopped;
    }
    // Copies are names in the destination itself; a slash would lead elsewhere.
    if (prefix.find('/') != std::string::npos) {
        message::prefix_has_slash(prefix);
        return exit_run_stopped;
    }
    if (maxnum < 1) {
        message::maxnum_too_small(maxnum);
        return exit_run_stopped;
    }
    const unique_fd dir = open_destination(dest_dir);
    if (!dir)
        return exit_run_stopped;

    directory_lock lock(dir.get(), std::chrono::seconds(lock_wait_seconds));
    if (lock.outcome() == lock_outcome::timed_out)
        message::lock_timed_out(dest_dir, lock_wait_seconds);
    number_table table(prefix);
    std::uint32_t next_number;
    std::vector<std::string> staged;
    boost::system::error_code listing_error;
    if (!scan_numbered_copies(dir.get(), table, next_number, staged, listing_error)) {
        message::cannot_list_dir(dest_dir, listing_error);
        return exit_run_stopped;
    }
    // What a killed run left would stand in this run's way. A run without the
    // lock may be beside the one making it.
    if (lock.outcome() != lock_outcome::timed_out)
        for (const std::string& name : staged)
            remove_leftover_staging(dir.get(), name);
    if (next_number > max_copy_number) {
        message::no_number_left(copy_path(dest_dir, table.name_of(table.highest())));
        return exit_run_stopped;
    }
    // Named before pruning, so a run that cannot name its copy deletes nothing.
    // A name that is taken, or can never be made, would fail every run from
    // here on; pruning first would leave no copy at all in the end.
    std::string name;
    boost::system::error_code name_taken;
    const bool name_free = find_free_name(dir.get(), prefix, next_number, name, name_taken);
    const std::string destination = copy_path(dest_dir, name);
    if (!name_free) {
        message::copy_failed(source, destination, name_taken);
        return exit_copy_failed;
    }

    // Reached, and a regular file opened, before pruning: a run that cannot
    // read its source makes no room for a copy it cannot make.
    source_file reached_source;
    boost::system::error_code unreachable;
    if (!reached_source.open(source, unreachable)) {
        message::copy_failed(source, destination, unreachable);
        return exit_copy_failed;
    }

    const prune_outcome pruned = prune_numbered_copies(dir.get(), table, maxnum, source_identity);
    report(pruned, dest_dir);
    const copy_outcome copy = copy_with_fallback(reached_source, dir.get(), name, lock);
    report(copy, source, destination);
    return copy.result == copy_result::failed ? exit_copy_failed : exit_copied;
}

// Ignores SIGPIPE and SIGXFSZ for the rest of the run: a closed standard error
// or a file-size limit then fails a call with its error instead of ending the
// process after a copy was made, or halfway through one.
static void ignore_signals_that_end_runs_silently()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

int main(int argc, char** argv)
{
    ignore_signals_that_end_runs_silently();
    if (argc != 5) {
        message::usage(argc > 0 ? argv[0] : "rotcopy");
        return exit_run_stopped;
    }
    try {
        return run(argv);
    } catch (const std::bad_alloc&) {
        message::out_of_memory();
    } catch (const std::exception& e) {
        message::unexpected(e.what());
    }
    return exit_run_stopped;
}
