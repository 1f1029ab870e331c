// rotcopy <source> <dest_dir> <prefix> <maxnum>
//
// Keeps a rotating set of numbered copies of one file: deletes the
// lowest-numbered copies beyond maxnum and copies the source under the next
// number. Every message goes to standard error.

#include "copy_with_fallback.hpp"
#include "directory_lock.hpp"
#include "exit_status.hpp"
#include "numbered_copies.hpp"
#include "partial_copy_guard.hpp"
#include "unique_fd.hpp"

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <new>

namespace fs = boost::filesystem;

// atoi, saturating at the bounds of a 32-bit int as the 32-bit target's does,
// whatever the width of this build's long.
static int parse_maxnum(const char* word)
{
    return static_cast<int>(std::clamp<long long>(std::strtoll(word, nullptr, 10), INT_MIN, INT_MAX));
}

// Whether the source, through any links, can be looked up; its identity keeps it
// from pruning, and is the file the copy must come from.
static bool source_exists(const fs::path& source, file_identity& identity)
{
    struct stat st;
    if (::stat(source.c_str(), &st) != 0)
        return false;
    identity = {st.st_dev, st.st_ino};
    return true;
}

static bool make_destination_directory(const fs::path& dir)
{
    boost::system::error_code ec;
    fs::create_directories(dir, ec);
    return fs::is_directory(fs::status(dir, ec));
}

static int run(char** argv)
{
    const fs::path source = argv[1];
    const fs::path dest_dir = argv[2];
    const std::string prefix = argv[3];
    const int maxnum = parse_maxnum(argv[4]);

    file_identity source_identity;
    if (!source_exists(source, source_identity)) {
        std::fprintf(stderr, "error: %s does not exist\n", source.c_str());
        return exit_check_failed;
    }
    if (prefix.empty()) {
        std::fprintf(stderr, "error: prefix '%s' cannot be empty\n", prefix.c_str());
        return exit_check_failed;
    }
    // Copies are names in the destination itself; a slash would lead elsewhere.
    if (prefix.find('/') != std::string::npos) {
        std::fprintf(stderr, "error: prefix '%s' cannot contain '/'\n", prefix.c_str());
        return exit_check_failed;
    }
    if (maxnum < 1) {
        std::fprintf(stderr, "error: maxnum '%d' should be >= 1\n", maxnum);
        return exit_check_failed;
    }
    if (!make_destination_directory(dest_dir)) {
        std::fprintf(stderr, "error: could not create dir: %s\n", dest_dir.c_str());
        return exit_check_failed;
    }
    // Opened once: every later step works in this directory, whatever the path
    // leads to meanwhile.
    const unique_fd dir(::open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        std::fprintf(stderr, "error: could not list dir: %s: %s\n", dest_dir.c_str(), std::strerror(errno));
        return exit_check_failed;
    }

    directory_lock lock(dir.get());
    if (lock.outcome() == lock_outcome::timed_out)
        std::fprintf(stderr, "warning: unable to lock '%s' : held by another process for %d s\n", dest_dir.c_str(),
                     lock_wait_seconds);
    number_table table;
    std::uint32_t next_number;
    boost::system::error_code ec;
    if (!scan_numbered_copies(dir.get(), prefix, table, next_number, ec)) {
        std::fprintf(stderr, "error: could not list dir: %s: %s\n", dest_dir.c_str(), ec.message().c_str());
        return exit_check_failed;
    }
    if (next_number > max_copy_number) {
        std::fprintf(stderr, "error: no copy number is left after '%s'\n",
                     copy_path(dest_dir, table.rbegin()->second).c_str());
        return exit_check_failed;
    }
    // Named before pruning, so a run that cannot name its copy deletes nothing.
    const std::string name = numbered_copy_name(prefix, next_number);
    const std::string destination = copy_path(dest_dir, name);
    // A name that is taken, or can never be made, would fail every run from
    // here on; pruning first would leave no copy at all in the end.
    if (!name_is_free(dir.get(), name, ec)) {
        report_copy_failure(source, destination, ec);
        return exit_copy_failed;
    }

    prune_numbered_copies(dir.get(), table, maxnum, source_identity, dest_dir);
    return copy_with_fallback(source, source_identity, dir.get(), name, destination, lock) ? exit_copied
                                                                                           : exit_copy_failed;
}

int main(int argc, char** argv)
{
    ignore_signals_that_end_runs_silently();
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <source> <dest_dir> <prefix> <maxnum>\n", argc > 0 ? argv[0] : "rotcopy");
        return exit_check_failed;
    }
    try {
        return run(argv);
    } catch (const std::bad_alloc&) {
        std::fputs("error: out of memory\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
    }
    return exit_check_failed;
}
