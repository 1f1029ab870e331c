#pragma once

#include "unique_fd.hpp"

#include <cerrno>
#include <csignal>

// Ignores SIGPIPE and SIGXFSZ for the rest of the run: a closed standard error
// or a file-size limit then fails a call with its error instead of ending the
// process after a copy was made, or halfway through one.
void ignore_signals_that_end_runs_silently();

// The entry this run makes under the new name `name` in the open directory
// `dir`, and the stop signals that remove it. While armed, SIGTERM, SIGINT,
// SIGHUP and SIGQUIT remove the entry, if it is still the very one this run
// created, and end the process by the same signal, however many come. Signals
// the caller set to be ignored stay ignored. One guard at a time.
class partial_copy_guard {
public:
    partial_copy_guard(int dir, const char* name);
    ~partial_copy_guard() { disarm(); }
    partial_copy_guard(const partial_copy_guard&) = delete;
    partial_copy_guard& operator=(const partial_copy_guard&) = delete;

    // Runs `make`, which creates the entry and returns a descriptor on it (or -1
    // with errno set), with the stop signals held back, so that no signal comes
    // between the entry's creation and its record as this run's own.
    template <typename Make> unique_fd create(Make make)
    {
        hold_signals();
        unique_fd made(make());
        const int error = errno;
        if (made)
            record(made.get());
        release_signals();
        errno = error;
        return made;
    }

    // Removes the entry if it is still the one this run created; what another
    // process put under the name stays.
    void remove();

    // The copy is complete: the signals act as before, and nothing is removed.
    void disarm();

private:
    void hold_signals();
    void release_signals();
    void record(int made);

    bool armed_ = false;
    sigset_t before_;
};
