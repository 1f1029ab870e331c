#include "stop_removal.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace {

constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int signal_count = sizeof stop_signals / sizeof stop_signals[0];

struct sigaction previous[signal_count];

// One entry the handler removes. Written only while the stop signals are held
// back, so the handler never sees half a record.
struct removal_record {
    volatile sig_atomic_t armed = 0;
    volatile sig_atomic_t dir = -1;
    std::atomic<const char*> name{nullptr};
    dev_t device = 0;
    ino_t inode = 0;
    volatile sig_atomic_t only_own = 0;
};
static_assert(std::atomic<const char*>::is_always_lock_free, "the handler reads the name without a lock");

// The copy first: the staging directory goes only once it is empty.
removal_record records[2];

bool list_exists = false;

removal_record& record_of(made_entry which)
{
    return records[which == made_entry::copy ? 0 : 1];
}

sigset_t stop_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : stop_signals)
        sigaddset(&set, signal);
    return set;
}

// Async-signal-safe calls only. Returns 0, or the error of a removal that
// failed; the record stays only then.
int remove_record(removal_record& record)
{
    if (!record.armed)
        return 0;
    struct stat now;
    const char* name = record.name.load();
    // What stands there now is not the entry made: it stays, and is no longer this run's.
    if (::fstatat(record.dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != record.device ||
        now.st_ino != record.inode || (record.only_own && now.st_uid != ::geteuid())) {
        record.armed = 0;
        return 0;
    }
    if (::unlinkat(record.dir, name, S_ISDIR(now.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
        return errno;
    record.armed = 0;
    return 0;
}

// The handler keeps its action and runs with every stop signal held back, so a
// second signal waits until the entries are removed. (With SA_RESETHAND, a
// second signal sent in the moment between the first one's delivery and the
// handler's mask found the default action and killed the process with its copy
// left.)
extern "C" {
static void remove_entries_and_stop(int signal)
{
    for (removal_record& record : records)
        remove_record(record);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::raise(signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    // Still here: the signal could not be raised again (a policy or a filter
    // refused it). The run still ends, with the status a shell gives for it.
    ::_exit(128 + signal);
}
}

} // namespace

stop_removal::stop_removal()
{
    if (list_exists)
        throw std::logic_error("one removal list at a time");
    list_exists = true;
    const stop_signals_held held;
    for (removal_record& record : records)
        record.armed = 0;
    struct sigaction action {};
    action.sa_handler = remove_entries_and_stop;
    action.sa_mask = stop_set();
    for (int i = 0; i < signal_count; ++i) {
        ::sigaction(stop_signals[i], nullptr, &previous[i]);
        if (previous[i].sa_handler != SIG_IGN)
            ::sigaction(stop_signals[i], &action, nullptr);
    }
}

stop_removal::~stop_removal()
{
    const stop_signals_held held;
    for (int i = 0; i < signal_count; ++i)
        ::sigaction(stop_signals[i], &previous[i], nullptr);
    forget();
    list_exists = false;
}

stop_signals_held::stop_signals_held()
{
    const sigset_t set = stop_set();
    ::sigprocmask(SIG_BLOCK, &set, &before_);
}

stop_signals_held::~stop_signals_held()
{
    ::sigprocmask(SIG_SETMASK, &before_, nullptr);
}

void stop_removal::record(made_entry which, int dir, const char* name, const struct stat& made, bool only_own)
{
    const stop_signals_held held;
    removal_record& record = record_of(which);
    record.dir = dir;
    record.name = name;
    record.device = made.st_dev;
    record.inode = made.st_ino;
    record.only_own = only_own;
    record.armed = 1;
}

void stop_removal::moved(made_entry which, int dir)
{
    const stop_signals_held held;
    record_of(which).dir = dir;
}

int stop_removal::remove(made_entry which)
{
    const stop_signals_held held;
    return remove_record(record_of(which));
}

void stop_removal::forget()
{
    const stop_signals_held held;
    for (removal_record& record : records)
        record.armed = 0;
}
