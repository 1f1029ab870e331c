#include "numbered_copies.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <sys/types.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string_view>

namespace fs = boost::filesystem;

std::string format_string(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* buffer = nullptr;
    const int length = vasprintf(&buffer, format, args);
    va_end(args);
    if (length < 0)
        throw std::bad_alloc();
    const std::unique_ptr<char, decltype(&std::free)> owner(buffer, &std::free);
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string numbered_copy_name(const std::string& prefix, std::uint32_t number)
{
    return prefix + format_string("_%02zd", static_cast<ssize_t>(number));
}

boost::regex copy_name_pattern(const std::string& prefix)
{
    // Escape what the Perl syntax treats as special, so the prefix stands for
    // itself and the names this tool writes are the names it recognises.
    std::string pattern;
    for (const char c : prefix) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos)
            pattern += '\\';
        pattern += c;
    }
    return boost::regex(pattern + "_(\\d+)");
}

std::optional<std::uint32_t> copy_number(const boost::regex& pattern, const std::string& name)
{
    boost::smatch match;
    if (!boost::regex_match(name, match, pattern))
        return std::nullopt;
    // The escaped prefix holds no group, so the digits are the only one.
    const std::string digits = match[1];
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        return 0;
    // Ten digits at most, so the value fits before it is compared with the limit.
    if (digits.size() - first > 10)
        return std::nullopt;
    const unsigned long long value = std::strtoull(digits.c_str() + first, nullptr, 10);
    if (value > max_copy_number)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// The entry's own status follows links and takes the type from the listing
// where the library keeps it, so a regular file costs at most one query.
static bool is_regular_file_or_link_to_one(const fs::directory_entry& entry)
{
    boost::system::error_code ec;
    return entry.status(ec).type() == fs::regular_file;
}

bool scan_numbered_copies(const fs::path& dir, const std::string& prefix, number_table& table,
                          std::uint32_t& next_number, boost::system::error_code& ec)
{
    const boost::regex pattern = copy_name_pattern(prefix);
    next_number = 1;
    fs::directory_iterator it(dir, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Most entries of a busy directory fail on the prefix; the pattern decides the rest.
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::optional<std::uint32_t> number = copy_number(pattern, name);
        if (!number || !is_regular_file_or_link_to_one(*it))
            continue;
        if (*number >= next_number)
            next_number = *number + 1;
        // The directory as typed: the listing's own paths do not keep it.
        table[*number] = (dir / name).string();
    }
    return !ec;
}

// Whether deleting `copy` could take the source with it: both lead, through any
// links, to the same file.
static bool is_source(const std::string& copy, const fs::path& source)
{
    boost::system::error_code ec;
    return fs::equivalent(copy, source, ec);
}

void prune_numbered_copies(number_table& table, int maxnum, const fs::path& source,
                           boost::system::error_code& ec)
{
    while (table.size() > static_cast<std::size_t>(maxnum)) {
        const auto lowest = table.begin();
        const char* path = lowest->second.c_str();
        if (is_source(lowest->second, source)) {
            std::fprintf(stderr, "warning: unable to delete '%s' : it is the source of this copy\n", path);
        } else {
            ec.clear();
            fs::remove(lowest->second, ec);
            if (ec)
                std::fprintf(stderr, "warning: unable to delete '%s' : %s\n", path, ec.message().c_str());
        }
        table.erase(lowest);
    }
}
