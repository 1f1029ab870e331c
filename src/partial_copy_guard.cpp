#include "partial_copy_guard.hpp"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int signal_count = sizeof stop_signals / sizeof stop_signals[0];

struct sigaction previous[signal_count];
const char* volatile guarded_path = nullptr;

// Async-signal-safe calls only.
extern "C" void remove_copy_and_stop(int signal)
{
    const char* path = guarded_path;
    if (path && ::unlink(path) != 0 && errno == EISDIR)
        ::rmdir(path);
    // SA_RESETHAND has put back the default action; it acts as the handler returns.
    ::raise(signal);
}

} // namespace

void ignore_signals_that_end_runs_silently()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

partial_copy_guard::partial_copy_guard(const char* path)
{
    if (!path)
        return;
    guarded_path = path;
    struct sigaction action {};
    action.sa_handler = remove_copy_and_stop;
    action.sa_flags = SA_RESETHAND;
    // One removal at a time, whichever signals come.
    sigemptyset(&action.sa_mask);
    for (const int signal : stop_signals)
        sigaddset(&action.sa_mask, signal);
    for (int i = 0; i < signal_count; ++i) {
        sigaction(stop_signals[i], nullptr, &previous[i]);
        if (previous[i].sa_handler != SIG_IGN)
            sigaction(stop_signals[i], &action, nullptr);
    }
    armed_ = true;
}

void partial_copy_guard::disarm()
{
    if (!armed_)
        return;
    for (int i = 0; i < signal_count; ++i)
        sigaction(stop_signals[i], &previous[i], nullptr);
    guarded_path = nullptr;
    armed_ = false;
}
