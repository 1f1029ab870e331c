#pragma once

#include "unique_fd.hpp"

#include <boost/system/error_code.hpp>

#include <sys/types.h>

#include <string>

// The most links one path may go through, as the kernel allows.
constexpr int max_links_in_a_path = 40;

// Whether a run may take ".." out of the directory open as `dir`, above where
// its walk started: by the same rule, only where root or the caller owns it,
// since another user can move a directory of its own, and ".." with it, anywhere.
bool may_leave_by_dot_dot(int dir);

// The target text of the link open as the handle `link` (O_PATH | O_NOFOLLOW).
bool read_link(int link, std::string& target, boost::system::error_code& ec);

// What a walk found: the file, and the directory it stands in under `name`.
// All are handles (O_PATH), taken one component at a time.
struct walked_path {
    unique_fd parent;
    std::string name;
    unique_fd file;
    // Whether the walk made a directory; whether it stopped at a link it may not follow.
    bool created = false;
    bool refused_link = false;
    // The caller's descriptor that the final link led to (/dev/stdin, say),
    // whose copy `file` then is, not a handle (O_PATH); -1 for none.
    int descriptor = -1;
};

struct walk_options {
    // Follow a final link too (a trailing slash or dot always does).
    bool follow_final_link = false;
    // Make the missing directories of the path as typed (never of a link's target), mode 0777 under the umask.
    bool create_directories = false;
};

// The walks the run makes: to a file itself, a final link included (the source);
// through a final link (a link's target); and through it, making what is
// missing (the destination).
inline constexpr walk_options to_the_file_itself{false, false};
inline constexpr walk_options through_links{true, false};
inline constexpr walk_options making_directories{true, true};

// Looks `path` up from the directory `start` (AT_FDCWD for the working
// directory; an absolute path starts at /), opening each component with
// O_PATH | O_NOFOLLOW and following links itself, only those that
// may_follow_link_of allows and at most max_links_in_a_path. A path swapped
// while it is walked can thus lead nowhere a link of another user's points.
// Returns false with the reason in `ec`: "Permission denied" for a refused
// link or "..", "Too many levels of symbolic links" beyond the limit.
bool walk_path(int start, const std::string& path, const walk_options& options, walked_path& found,
               boost::system::error_code& ec);
