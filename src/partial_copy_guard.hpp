#pragma once

// Ignores SIGPIPE and SIGXFSZ for the rest of the run: a closed standard error
// or a file-size limit then fails a call with its error instead of ending the
// process after a copy was made, or halfway through one.
void ignore_signals_that_end_runs_silently();

// While armed, SIGTERM, SIGINT, SIGHUP and SIGQUIT remove what stands at `path`
// (a copy this run is making under a name that was free) and then end the
// process by the same signal, so the caller still sees it. A null path arms
// nothing. Signals the caller set to be ignored stay ignored.
class partial_copy_guard {
public:
    explicit partial_copy_guard(const char* path);
    ~partial_copy_guard() { disarm(); }
    partial_copy_guard(const partial_copy_guard&) = delete;
    partial_copy_guard& operator=(const partial_copy_guard&) = delete;

    // The copy is complete, or already removed: the signals act as before.
    void disarm();

private:
    bool armed_ = false;
};
