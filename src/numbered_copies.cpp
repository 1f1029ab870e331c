#include "numbered_copies.hpp"

#include "fail_with_errno.hpp"
#include "path_walk.hpp"
#include "privilege.hpp"
#include "unique_fd.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <unistd.h>

std::string numbered_copy_name(const std::string& prefix, std::uint32_t number)
{
    const std::string digits = std::to_string(number);
    return prefix + (digits.size() < 2 ? "_0" : "_") + digits;
}

std::string staging_name_of(const std::string& name)
{
    return "." + name + ".staging";
}

std::optional<std::uint32_t> number_of_copy(std::string_view prefix, std::string_view name)
{
    if (name.size() < prefix.size() + 2 || name.compare(0, prefix.size(), prefix) != 0 || name[prefix.size()] != '_')
        return std::nullopt;
    const std::string_view digits = name.substr(prefix.size() + 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos)
        return 0;
    // Ten digits at most, so the value fits before it is compared with the limit.
    if (digits.size() - first > 10)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char digit : digits.substr(first))
        value = value * 10 + static_cast<std::uint64_t>(digit - '0');
    if (value > max_copy_number)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// The copy name whose staging directory `entry` would be, or nothing.
static std::optional<std::string> staged_copy_name(std::string_view prefix, std::string_view entry)
{
    constexpr std::string_view before = ".", after = ".staging";
    if (entry.size() <= before.size() + after.size() || entry.substr(0, before.size()) != before ||
        entry.substr(entry.size() - after.size()) != after)
        return std::nullopt;
    const std::string_view name = entry.substr(before.size(), entry.size() - before.size() - after.size());
    if (!number_of_copy(prefix, name))
        return std::nullopt;
    return std::string(name);
}

std::string copy_path(const boost::filesystem::path& dest_dir, const std::string& name)
{
    return (dest_dir / name).string();
}

// A copy is a regular file or a link to one; a link the run may not follow is
// one without being followed, so that the scan tells no one what it leads to.
// The listing's type settles most entries; only links, and filesystems that
// give no type, cost a query.
static bool is_regular_file_or_link_to_one(int dir, const dirent& entry)
{
    if (entry.d_type == DT_REG)
        return true;
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN)
        return false;
    struct stat st;
    if (::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISLNK(st.st_mode))
        return S_ISREG(st.st_mode);
    if (!may_follow_link_of(st.st_uid))
        return true;
    return ::fstatat(dir, entry.d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

struct close_dir {
    void operator()(DIR* listing) const { ::closedir(listing); }
};
using dir_stream = std::unique_ptr<DIR, close_dir>;

// A listing of the open directory `dir` from its start, through a second
// descriptor of it, so that closing the listing keeps the directory and its
// lock. Empty, with errno set, when it cannot be had.
static dir_stream listing_of(int dir)
{
    unique_fd listing_fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    dir_stream listing(listing_fd ? ::fdopendir(listing_fd.get()) : nullptr);
    if (!listing)
        return listing;
    listing_fd.release();
    // The descriptors share one offset, which an earlier listing left at the end.
    ::rewinddir(listing.get());
    return listing;
}

bool scan_numbered_copies(int dir, number_table& table, std::uint32_t& next_number, std::vector<std::string>& staged,
                          boost::system::error_code& ec)
{
    const std::string& prefix = table.prefix();
    const std::string staging_start = "." + prefix;
    next_number = 1;
    const dir_stream listing = listing_of(dir);
    if (!listing)
        return fail_with_errno(ec);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry)
            break;
        const std::string_view name(entry->d_name);
        // What a stopped run left, for main to clear.
        if (name.compare(0, staging_start.size(), staging_start) == 0) {
            if (std::optional<std::string> copy = staged_copy_name(prefix, name))
                staged.push_back(std::move(*copy));
            continue;
        }
        const std::optional<std::uint32_t> number = number_of_copy(prefix, name);
        if (!number || !is_regular_file_or_link_to_one(dir, *entry))
            continue;
        if (*number >= next_number)
            next_number = *number + 1;
        table.add({*number, static_cast<std::uint32_t>(name.size() - prefix.size() - 1)});
    }
    return errno == 0 || fail_with_errno(ec);
}

// Whether deleting the copy could take the source with it: it is the source, or
// leads to it through links the run may follow. Another user's link is compared
// as the link it is, never followed: neither a warning nor the time the lookup
// takes may tell that user what lies behind it.
static bool is_source(int dir, const std::string& name, const file_identity& source)
{
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (identity_of(st) == source)
        return true;
    if (!S_ISLNK(st.st_mode) || !may_follow_link_of(st.st_uid))
        return false;
    walked_path target;
    boost::system::error_code unreached;
    return walk_path(dir, name, through_links, target, unreached) && ::fstat(target.file.get(), &st) == 0 &&
           identity_of(st) == source;
}

bool name_is_free(int dir, const std::string& name, boost::system::error_code& ec)
{
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return fail_with(EEXIST, ec);
    if (errno == ENOENT)
        return true;
    return fail_with_errno(ec);
}

// What one listing of a directory tells the search past folded names: how
// many entries it holds, and the numbers whose name stands there spelt exactly
// as the run writes it.
struct listed_names {
    std::size_t entries = 0;
    std::vector<std::uint32_t> spelt_exactly; // ascending
};

static bool list_names(int dir, const std::string& prefix, listed_names& listed, boost::system::error_code& ec)
{
    const dir_stream listing = listing_of(dir);
    if (!listing)
        return fail_with_errno(ec);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry)
            break;
        const std::string_view listed_name(entry->d_name);
        if (listed_name == "." || listed_name == "..")
            continue;
        ++listed.entries;
        const std::optional<std::uint32_t> number = number_of_copy(prefix, entry->d_name);
        if (number && numbered_copy_name(prefix, *number) == entry->d_name)
            listed.spelt_exactly.push_back(*number);
    }
    if (errno != 0)
        return fail_with_errno(ec);
    std::sort(listed.spelt_exactly.begin(), listed.spelt_exactly.end());
    return true;
}

bool find_free_name(int dir, const std::string& prefix, std::uint32_t& number, std::string& name,
                    boost::system::error_code& ec)
{
    // Listed once, at the first name taken: a name that is free needs no
    // listing, and each number passed over costs one lookup, not one listing.
    std::optional<listed_names> listed;
    for (std::size_t passed = 0;; ++passed, ++number) {
        name = numbered_copy_name(prefix, number);
        if (name_is_free(dir, name, ec))
            return true;
        if (ec.value() != EEXIST)
            return false;
        if (!listed && !list_names(dir, prefix, listed.emplace(), ec))
            return false;
        // Each number passed over is taken by an entry of that listing. Past as
        // many as it holds, names are being added while the run searches, and
        // a search that follows them need never end.
        if (std::binary_search(listed->spelt_exactly.begin(), listed->spelt_exactly.end(), number) ||
            number == max_copy_number || passed > listed->entries)
            return fail_with(EEXIST, ec);
    }
}

prune_outcome prune_numbered_copies(int dir, number_table& table, int maxnum, const file_identity& source)
{
    prune_outcome outcome;
    for (const found_copy& lowest : table.take_lowest_beyond(maxnum)) {
        const std::string name = table.name_of(lowest);
        if (is_source(dir, name, source))
            outcome.kept.push_back({name, true, {}});
        // A name that is gone is no error: it is what the deletion wanted.
        else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
            outcome.kept.push_back({name, false, boost::system::error_code(errno, boost::system::system_category())});
    }
    return outcome;
}
