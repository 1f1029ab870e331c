#include "path_walk.hpp"

#include "fail_with_errno.hpp"
#include "own_descriptors.hpp"
#include "privilege.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using boost::system::error_code;

namespace {

struct component {
    std::string name;
    bool from_link; // from a link's target text, so never created
};

// Puts the components of `text` in front of those still to walk. A trailing
// slash becomes a final ".", so what it names must be a directory, and a link
// there is followed.
void push_components(const std::string& text, bool from_link, std::deque<component>& pending)
{
    // Empty pieces are dropped: "a//b/" gives a, b and the final ".", while "/" gives just ".". An
    // empty text gives "." too, so at least one component is added.
    std::deque<component> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t slash = text.find('/', at);
        if (slash == std::string::npos)
            slash = text.size();
        if (slash > at)
            parts.push_back({text.substr(at, slash - at), from_link});
        at = slash + 1;
    }
    if (parts.empty() || text.back() == '/')
        parts.push_back({".", from_link});
    // Goes in front in its own order: with c pending, the target "x/y" leaves x, y, c.
    pending.insert(pending.begin(), parts.begin(), parts.end());
}

unique_fd open_component(int dir, const component& part, const walk_options& options, bool& created)
{
    // With O_PATH, O_NOFOLLOW opens a link as itself instead of failing, so walk_path can look at
    // its owner before following it.
    constexpr int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    unique_fd handle(::openat(dir, part.name.c_str(), flags));
    if (handle || errno != ENOENT || !options.create_directories || part.from_link)
        return handle;
    // EEXIST means another process made the name since the first open; the second open takes what
    // stands there, and `created` stays as it was.
    if (::mkdirat(dir, part.name.c_str(), 0777) == 0)
        created = true;
    else if (errno != EEXIST)
        return handle;
    return unique_fd(::openat(dir, part.name.c_str(), flags));
}

} // namespace

bool read_link(int link, std::string& target, error_code& ec)
{
    char buffer[PATH_MAX];
    // readlinkat adds no terminator and cuts a long target silently, so a full buffer counts as
    // too long.
    const ssize_t length = ::readlinkat(link, "", buffer, sizeof buffer);
    if (length < 0)
        return fail_with_errno(ec);
    if (static_cast<std::size_t>(length) == sizeof buffer)
        return fail_with(ENAMETOOLONG, ec);
    target.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

bool may_leave_by_dot_dot(int dir)
{
    struct stat st;
    return ::fstat(dir, &st) == 0 && may_follow_link_of(st.st_uid);
}

bool walk_path(int start, const std::string& path, const walk_options& options, walked_path& found, error_code& ec)
{
    if (path.empty())
        return fail_with(ENOENT, ec);
    constexpr int dir_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    unique_fd dir(path[0] == '/'      ? ::open("/", dir_flags)
                  : start == AT_FDCWD ? ::open(".", dir_flags)
                                      : ::fcntl(start, F_DUPFD_CLOEXEC, 0));
    if (!dir)
        return fail_with_errno(ec);
    std::deque<component> pending;
    push_components(path, false, pending);
    // The directories walked through, the latest last: ".." goes back to the one
    // the walk came from, wherever a directory has been moved meanwhile.
    std::vector<unique_fd> passed;
    int links = 0;
    while (!pending.empty()) {
        const component part = pending.front();
        pending.pop_front();
        const bool last = pending.empty();
        if (part.name == "." && !last)
            continue;
        if (part.name == ".." && !passed.empty() && !last) {
            dir = std::move(passed.back());
            passed.pop_back();
            continue;
        }
        // ".." above the walk's start leads wherever the directory has been
        // moved to: as root, only out of a directory that no other user can move.
        if (part.name == ".." && passed.empty() && !may_leave_by_dot_dot(dir.get())) {
            found.refused_link = true;
            return fail_with(EACCES, ec);
        }
        unique_fd handle = part.name == ".." && !passed.empty()
                               ? unique_fd(::fcntl(passed.back().get(), F_DUPFD_CLOEXEC, 0))
                               : open_component(dir.get(), part, options, found.created);
        struct stat st;
        if (!handle || ::fstat(handle.get(), &st) != 0)
            return fail_with_errno(ec);
        // A link to one of the run's own descriptors leads to what the
        // descriptor holds, never to a path read from its text.
        int descriptor = -1;
        if (S_ISLNK(st.st_mode) && (!last || options.follow_final_link) &&
            is_own_descriptor_link(dir.get(), part.name.c_str(), descriptor)) {
            if (!(handle = unique_fd(copy_of_callers_descriptor(descriptor))) || ::fstat(handle.get(), &st) != 0)
                return fail_with_errno(ec);
        }
        if (S_ISLNK(st.st_mode) && (!last || options.follow_final_link)) {
            if (++links > max_links_in_a_path)
                return fail_with(ELOOP, ec);
            if (!may_follow_link_of(st.st_uid)) {
                found.refused_link = true;
                return fail_with(EACCES, ec);
            }
            std::string target;
            if (!read_link(handle.get(), target, ec))
                return false;
            if (target.empty())
                return fail_with(ENOENT, ec);
            if (target[0] == '/') {
                passed.clear();
                if (!(dir = unique_fd(::open("/", dir_flags))))
                    return fail_with_errno(ec);
            }
            push_components(target, true, pending);
            continue;
        }
        if (last) {
            found.parent = std::move(dir);
            found.name = part.name;
            found.file = std::move(handle);
            found.descriptor = descriptor;
            return true;
        }
        if (!S_ISDIR(st.st_mode))
            return fail_with(ENOTDIR, ec);
        // Above the start, ".." leads to a directory the walk never passed.
        if (part.name != "..")
            passed.push_back(std::move(dir));
        dir = std::move(handle);
    }
    return fail_with(ENOENT, ec); // not reached: a path has at least one component
}
