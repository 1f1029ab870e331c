#pragma once

#include "unique_fd.hpp"

#include <boost/system/error_code.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <string>

// Removes what a run stopped by SIGKILL or a power cut left of the staging
// directory of `name` (staging_name_of) in the open directory `dir`, only while
// it is this user's, 0700 where the filesystem keeps bits, and holds nothing but
// `name` as a link or an empty directory. Anything else, another user's entry
// above all, stays as it is.
void remove_leftover_staging(int dir, const std::string& name);

// The entry this run makes under the new name `name` in the open directory
// `dir`, and the stop signals that remove it. While armed, SIGTERM, SIGINT,
// SIGHUP and SIGQUIT remove the entry, if it is still the very one this run
// created, and its staging directory, and end the process by the same signal,
// however many come. Signals the caller set to be ignored stay ignored. A guard
// that goes out of scope before disarm() removes them too. The handler knows
// one entry, so one guard at a time: a second one throws std::logic_error.
class partial_copy_guard {
public:
    partial_copy_guard(int dir, const char* name);
    ~partial_copy_guard();
    partial_copy_guard(const partial_copy_guard&) = delete;
    partial_copy_guard& operator=(const partial_copy_guard&) = delete;

    // Runs `make`, which creates the entry and records it (record()), with the
    // stop signals held back, so that no signal comes between the entry's
    // creation and its record as this run's own. Returns what `make` returns;
    // when that is false or empty, `ec` holds the errno `make` left.
    template <typename Make> auto create(Make make, boost::system::error_code& ec)
    {
        hold_signals();
        auto made = make();
        const int error = errno;
        release_signals();
        if (!made)
            ec.assign(error, boost::system::system_category());
        return made;
    }

    // The entry `made` describes (its device and inode) is this run's own from
    // here on. Called by the `make` of create().
    void record(const struct stat& made);

    // Records what stands under the name now, described in `made`, if it is of
    // `kind` (S_IFDIR, S_IFLNK); otherwise fails with EEXIST. Called by the
    // `make` of create(), right after the entry was made by its name.
    bool record_by_name(mode_t kind, struct stat& made);

    // Creates the name as a new regular file with `mode`, exclusively and without
    // following a link there, and records it. No descriptor, with the reason in
    // `ec`, when it cannot.
    unique_fd create_file(mode_t mode, boost::system::error_code& ec);

    // Makes a private directory (0700, empty, this run's user's) beside the new
    // name, where the entry is then made under the same name, given its bits and
    // owner while no other user can reach it, and from where place() moves it.
    // Its name (".<name>.staging") is never one of a copy. Returns its handle, or
    // -1 with the reason in `ec`: ENOTSUP where no private directory can be had,
    // so the entry is to be made in place: a filesystem that keeps no bits or
    // shows an owner of its own, or another entry under the name, which stays.
    int stage(boost::system::error_code& ec);

    // Moves the staged entry to its name in the destination, never over what
    // stands there ("File exists"), and removes the staging directory. Returns
    // false, with the reason in `ec`; EINVAL where the filesystem cannot move
    // without replacing.
    bool place(boost::system::error_code& ec);

    // Removes the entry if it is still the one this run created, and the
    // staging directory; what another process put under the name stays. Returns
    // false, with the reason in `ec`, when this run's entry is still there.
    bool remove(boost::system::error_code& ec);

    // The copy is complete: the signals act as before, and nothing is removed.
    void disarm();

private:
    void hold_signals();
    void release_signals();

    bool armed_ = false;
    sigset_t before_;
    int dir_;
    std::string name_;
    std::string staging_name_;
    unique_fd staging_;
};
