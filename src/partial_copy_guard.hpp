#pragma once

#include "fail_with_errno.hpp"
#include "staging_directory.hpp"
#include "stop_removal.hpp"
#include "unique_fd.hpp"

#include <boost/system/error_code.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <string>

// The entry this run makes under the new name `name` in the open directory
// `dir`, made in a staging directory where one can be had, and what a stop or a
// failure removes of it: while the guard is armed, a stop signal removes the
// entry, if it is still the very one this run created, and its staging
// directory (stop_removal). A guard that goes out of scope before disarm()
// removes them too. One guard at a time: a second one throws std::logic_error.
class partial_copy_guard {
public:
    partial_copy_guard(int dir, const char* name);
    ~partial_copy_guard();
    partial_copy_guard(const partial_copy_guard&) = delete;
    partial_copy_guard& operator=(const partial_copy_guard&) = delete;

    // The new name, and the destination it is made in.
    const std::string& name() const { return name_; }
    int destination() const { return dir_; }

    // Runs `make`, which creates the entry and records it (record()), with the
    // stop signals held back, so that no signal comes between the entry's
    // creation and its record as this run's own. Returns what `make` returns;
    // when that is false or empty, `ec` holds the errno `make` left.
    template <typename Make> auto create(Make make, boost::system::error_code& ec)
    {
        auto made = removal_.while_held(make);
        if (!made)
            fail_with_errno(ec);
        return made;
    }

    // The entry `made` describes, under the name in the open directory `where`
    // (the staging directory or the destination), is this run's own from here
    // on. Called by the `make` of create().
    void record(int where, const struct stat& made);

    // Records what stands under the name in `where` now, described in `made`,
    // if it is of `kind` (S_IFDIR, S_IFLNK); otherwise fails with EEXIST.
    // Called by the `make` of create(), right after the entry was made by its name.
    bool record_by_name(int where, mode_t kind, struct stat& made);

    // Creates the name in the destination as a new regular file with `mode`,
    // exclusively and without following a link there, and records it. No
    // descriptor, with the reason in `ec`, when it cannot.
    unique_fd create_file(mode_t mode, boost::system::error_code& ec);

    // Makes the staging directory (staging_directory): staged, and where() is
    // its handle; in_place, and where() is the destination; or failed, with
    // the reason in `ec`.
    staging_outcome stage(boost::system::error_code& ec);

    // Where the entry is to be made: the staging directory once staged, else the destination.
    int where() const;

    // Moves the staged entry to its name in the destination (staging_directory::place).
    bool place(bool is_directory, boost::system::error_code& ec);

    // Removes the entry if it is still the one this run created, and the
    // staging directory; what another process put under the name stays. Returns
    // false, with the reason in `ec`, when this run's entry is still there.
    bool remove(boost::system::error_code& ec);

    // The copy is complete: the signals act as before, and nothing is removed.
    void disarm();

private:
    std::string name_;
    int dir_;
    stop_removal removal_;
    staging_directory staging_;
    bool staged_ = false;
    bool armed_ = true;
};
