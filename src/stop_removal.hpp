#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <csignal>

// The entries a run made and does not keep yet, one of each kind at most.
enum class made_entry {
    // The copy under its new name, in the staging directory or the destination.
    copy,
    // The staging directory, removed after what it holds.
    staging,
};

// SIGTERM, SIGINT, SIGHUP and SIGQUIT held back for the life of one scope;
// scopes nest.
class stop_signals_held {
public:
    stop_signals_held();
    ~stop_signals_held();
    stop_signals_held(const stop_signals_held&) = delete;
    stop_signals_held& operator=(const stop_signals_held&) = delete;

private:
    sigset_t before_;
};

// What a stop signal removes: the entries recorded, each with its directory,
// name and identity. While a list exists, SIGTERM, SIGINT, SIGHUP and SIGQUIT
// remove them, each only while its name still leads to the very entry
// recorded, and end the process by the same signal, however many come.
// Signals the caller set to be ignored stay ignored. The handler knows one
// list, so one at a time: a second one throws std::logic_error.
class stop_removal {
public:
    stop_removal();
    // Puts the signals' actions back; what is recorded then stays.
    ~stop_removal();
    stop_removal(const stop_removal&) = delete;
    stop_removal& operator=(const stop_removal&) = delete;

    // Runs `make` with the stop signals held back, so that none comes between
    // an entry's creation and its record. Returns what `make` returns, with
    // errno as `make` left it.
    template <typename Make> auto while_held(Make make)
    {
        int error;
        auto made = [&] {
            const stop_signals_held held;
            auto result = make();
            error = errno;
            return result;
        }();
        errno = error;
        return made;
    }

    // Records `made`, the entry `name` in the open directory `dir`, as `which`.
    // `name` must outlive the record. With `only_own`, the entry is removed
    // only while this run's user owns it: one that may have been swapped in
    // before it was looked at, where the filesystem keeps owners.
    void record(made_entry which, int dir, const char* name, const struct stat& made, bool only_own = false);

    // The entry `which` now stands under its name in the open directory `dir`.
    void moved(made_entry which, int dir);

    // Removes `which` if its name still leads to it, and forgets it. Returns 0,
    // or the errno of a removal that failed, when the entry stays recorded.
    int remove(made_entry which);

    // Forgets every record: what they name is kept.
    void forget();
};
