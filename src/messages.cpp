/*
 * Formats each message with one stdio call and returns nothing, so the caller decides whether the
 * run goes on and with which exit status. Outside text is passed as an argument and not as the
 * format, so a % in a path prints as itself.
 */
#include "messages.hpp"

#include <cstdio>

namespace message {

void usage(const char* program)
{
    std::fprintf(stderr, "usage: %s <source> <dest_dir> <prefix> <maxnum>\n", program);
}

void source_missing(const boost::filesystem::path& source)
{
    std::fprintf(stderr, "error: %s does not exist\n", source.c_str());
}

void prefix_empty(const std::string& prefix)
{
    std::fprintf(stderr, "error: prefix '%s' cannot be empty\n", prefix.c_str());
}

void prefix_has_slash(const std::string& prefix)
{
    std::fprintf(stderr, "error: prefix '%s' cannot contain '/'\n", prefix.c_str());
}

// Shows the number as parsed, not as typed: "abc" parses to 0 and prints as '0'.
void maxnum_too_small(int maxnum)
{
    std::fprintf(stderr, "error: maxnum '%d' should be >= 1\n", maxnum);
}

void cannot_create_dir(const boost::filesystem::path& dest_dir)
{
    std::fprintf(stderr, "error: could not create dir: %s\n", dest_dir.c_str());
}

void cannot_list_dir(const boost::filesystem::path& dest_dir, const boost::system::error_code& reason)
{
    // The string from message() is a temporary that lives until the call ends, so its c_str() must
    // not be kept beyond it.
    std::fprintf(stderr, "error: could not list dir: %s: %s\n", dest_dir.c_str(), reason.message().c_str());
}

void no_number_left(const std::string& highest_copy)
{
    std::fprintf(stderr, "error: no copy number is left after '%s'\n", highest_copy.c_str());
}

void out_of_memory()
{
    // A fixed string needs no formatting and no std::string built when memory has run out.
    std::fputs("error: out of memory\n", stderr);
}

void unexpected(const char* what)
{
    std::fprintf(stderr, "error: %s\n", what);
}

// Only a warning, since the run goes on after the wait.
void lock_timed_out(const boost::filesystem::path& dest_dir, int seconds)
{
    std::fprintf(stderr, "warning: unable to lock '%s' : held by another process for %d s\n", dest_dir.c_str(),
                 seconds);
}

// Serves both a copy that pruning could not delete and a partial copy left by a failed run.
void cannot_delete(const std::string& copy, const boost::system::error_code& reason)
{
    std::fprintf(stderr, "warning: unable to delete '%s' : %s\n", copy.c_str(), reason.message().c_str());
}

void copy_is_source(const std::string& copy)
{
    std::fprintf(stderr, "warning: unable to delete '%s' : it is the source of this copy\n", copy.c_str());
}

void copied(const boost::filesystem::path& source, const std::string& copy)
{
    std::fprintf(stderr, "Copied '%s' -> '%s'\n", source.c_str(), copy.c_str());
}

// Also reports failures met before pruning, such as a taken name or an unreadable source.
void copy_failed(const boost::filesystem::path& source, const std::string& copy,
                 const boost::system::error_code& reason)
{
    std::fprintf(stderr, "Error copying '%s' -> '%s': %s\n", source.c_str(), copy.c_str(), reason.message().c_str());
}

} // namespace message
