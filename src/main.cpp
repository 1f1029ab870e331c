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

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace fs = boost::filesystem;

// atoi, saturating at the bounds of a 32-bit int as the 32-bit target's does,
// whatever the width of this build's long.
static int parse_maxnum(const char* word)
{
    return static_cast<int>(std::clamp<long long>(std::strtoll(word, nullptr, 10), INT_MIN, INT_MAX));
}

static bool source_exists(const fs::path& source, boost::system::error_code& ec)
{
    const fs::file_type type = fs::status(source, ec).type();
    return type != fs::status_error && type != fs::file_not_found;
}

static bool make_destination_directory(const fs::path& dir, boost::system::error_code& ec)
{
    fs::create_directories(dir, ec);
    return fs::is_directory(fs::status(dir, ec));
}

static int run(char** argv)
{
    const fs::path source = argv[1];
    const fs::path dest_dir = argv[2];
    const std::string prefix = argv[3];
    const int maxnum = parse_maxnum(argv[4]);
    boost::system::error_code ec;

    if (!source_exists(source, ec)) {
        std::fprintf(stderr, "error: %s does not exist\n", source.c_str());
        return exit_check_failed;
    }
    if (prefix.empty()) {
        std::fprintf(stderr, "error: prefix '%s' cannot be empty\n", prefix.c_str());
        return exit_check_failed;
    }
    if (maxnum < 1) {
        std::fprintf(stderr, "error: maxnum '%d' should be >= 1\n", maxnum);
        return exit_check_failed;
    }
    if (!make_destination_directory(dest_dir, ec)) {
        std::fprintf(stderr, "error: could not create dir: %s\n", dest_dir.c_str());
        return exit_check_failed;
    }

    unique_fd lock;
    if (!lock_directory(dest_dir, lock))
        std::fprintf(stderr, "warning: unable to lock '%s' : held by another process for %d s\n", dest_dir.c_str(),
                     lock_wait_seconds);
    number_table table;
    std::uint32_t next_number;
    if (!scan_numbered_copies(dest_dir, prefix, table, next_number, ec)) {
        std::fprintf(stderr, "error: could not list dir: %s: %s\n", dest_dir.c_str(), ec.message().c_str());
        return exit_check_failed;
    }
    if (next_number > max_copy_number) {
        std::fprintf(stderr, "error: no copy number is left after '%s'\n", table.rbegin()->second.c_str());
        return exit_check_failed;
    }
    // Named before pruning, so a run that cannot name its copy deletes nothing.
    fs::path destination = dest_dir;
    destination /= numbered_copy_name(prefix, next_number);
    // A name that is taken, or can never be made, would fail every run from
    // here on; pruning first would leave no copy at all in the end.
    if (!name_is_free(destination, ec)) {
        report_copy_failure(source, destination, ec);
        return exit_copy_failed;
    }

    prune_numbered_copies(table, maxnum, source, ec);
    ec.clear();
    return copy_with_fallback(source, destination, lock, ec) ? exit_copied : exit_copy_failed;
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
