#include "partial_copy_guard.hpp"

#include "file_identity.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace {

constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int signal_count = sizeof stop_signals / sizeof stop_signals[0];

struct sigaction previous[signal_count];

// What the handler removes, written only while the stop signals are held back.
// The handler reads the entry's record only once `made` says it is whole.
volatile sig_atomic_t guarded_dir = -1;
std::atomic<const char*> guarded_name{nullptr};
volatile sig_atomic_t made = 0;
struct stat made_entry;
static_assert(std::atomic<const char*>::is_always_lock_free, "the handler reads the name without a lock");

// Whether a guard exists: the handler knows one entry only.
bool guard_exists = false;

sigset_t stop_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : stop_signals)
        sigaddset(&set, signal);
    return set;
}

// Async-signal-safe calls only. Returns 0, or the error of a removal that failed.
int remove_made_entry()
{
    struct stat now;
    const char* name = guarded_name.load();
    if (!made || ::fstatat(guarded_dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(identity_of(now) == identity_of(made_entry)))
        return 0;
    if (::unlinkat(guarded_dir, name, S_ISDIR(now.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
        return errno;
    made = 0;
    return 0;
}

// The handler keeps its action and runs with every stop signal held back, so a
// second signal waits until the copy is removed. (With SA_RESETHAND, a second
// signal sent in the moment between the first one's delivery and the handler's
// mask found the default action and killed the process with its copy left.)
extern "C" void remove_copy_and_stop(int signal)
{
    remove_made_entry();
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::raise(signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

} // namespace

void ignore_signals_that_end_runs_silently()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

partial_copy_guard::partial_copy_guard(int dir, const char* name)
{
    if (guard_exists)
        throw std::logic_error("one partial copy guard at a time");
    guard_exists = true;
    hold_signals();
    guarded_dir = dir;
    guarded_name = name;
    made = 0;
    struct sigaction action {};
    action.sa_handler = remove_copy_and_stop;
    action.sa_mask = stop_set();
    for (int i = 0; i < signal_count; ++i) {
        ::sigaction(stop_signals[i], nullptr, &previous[i]);
        if (previous[i].sa_handler != SIG_IGN)
            ::sigaction(stop_signals[i], &action, nullptr);
    }
    armed_ = true;
    release_signals();
}

partial_copy_guard::~partial_copy_guard()
{
    disarm();
    guard_exists = false;
}

void partial_copy_guard::hold_signals()
{
    const sigset_t set = stop_set();
    ::sigprocmask(SIG_BLOCK, &set, &before_);
}

void partial_copy_guard::release_signals()
{
    ::sigprocmask(SIG_SETMASK, &before_, nullptr);
}

void partial_copy_guard::record(const struct stat& entry)
{
    made_entry = entry;
    made = 1;
}

bool partial_copy_guard::record_by_name(mode_t kind, struct stat& entry)
{
    if (::fstatat(guarded_dir, guarded_name.load(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if ((entry.st_mode & S_IFMT) != kind) {
        errno = EEXIST;
        return false;
    }
    record(entry);
    return true;
}

unique_fd partial_copy_guard::create_file(mode_t mode, boost::system::error_code& ec)
{
    return create(
        [&] {
            unique_fd file(
                ::openat(guarded_dir, guarded_name.load(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            struct stat entry;
            if (file && ::fstat(file.get(), &entry) == 0)
                record(entry);
            return file;
        },
        ec);
}

bool partial_copy_guard::remove(boost::system::error_code& ec)
{
    hold_signals();
    const int error = remove_made_entry();
    release_signals();
    if (error != 0)
        ec.assign(error, boost::system::system_category());
    return error == 0;
}

void partial_copy_guard::disarm()
{
    if (!armed_)
        return;
    hold_signals();
    for (int i = 0; i < signal_count; ++i)
        ::sigaction(stop_signals[i], &previous[i], nullptr);
    made = 0;
    guarded_name = nullptr;
    armed_ = false;
    release_signals();
}
