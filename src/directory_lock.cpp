#include "directory_lock.hpp"

#include <sys/file.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>

using clock_type = std::chrono::steady_clock;

namespace {

// C linkage, as a handler has; static, so it is this unit's alone.
extern "C" {
static void interrupt_the_wait(int) {}
}

sigset_t alarm_only()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    return set;
}

// A real-time timer that interrupts a blocked flock at the deadline, and every
// few milliseconds after it in case the first signal came just before the call.
// SIGALRM is let through while it is armed: a caller that blocks it would
// otherwise have the wait go on forever.
class wait_timer {
public:
    wait_timer()
    {
        struct sigaction action {};
        action.sa_handler = interrupt_the_wait; // no SA_RESTART: flock must return
        sigemptyset(&action.sa_mask);
        installed_ = ::sigaction(SIGALRM, &action, &previous_) == 0;
        const sigset_t alarm = alarm_only();
        ::sigprocmask(SIG_UNBLOCK, &alarm, &mask_before_);
    }
    // Disarmed with SIGALRM held back, and a signal it sent before that taken
    // here: delivered late (valgrind and emulators deliver at their own
    // moments), it would find the action put back, which may end the process.
    ~wait_timer()
    {
        const sigset_t alarm = alarm_only();
        ::sigprocmask(SIG_BLOCK, &alarm, nullptr);
        if (installed_) {
            set(std::chrono::microseconds(0));
            const struct timespec now = {0, 0};
            while (::sigtimedwait(&alarm, nullptr, &now) == SIGALRM) {}
            ::sigaction(SIGALRM, &previous_, nullptr);
        }
        ::sigprocmask(SIG_SETMASK, &mask_before_, nullptr);
    }
    wait_timer(const wait_timer&) = delete;
    wait_timer& operator=(const wait_timer&) = delete;

    // Whether the timer will interrupt the wait; without it a blocking flock could wait forever.
    bool set(std::chrono::microseconds first)
    {
        const bool disarm = first.count() == 0;
        struct itimerval timer {};
        timer.it_value.tv_sec = static_cast<time_t>(first.count() / 1000000);
        timer.it_value.tv_usec = static_cast<suseconds_t>(first.count() % 1000000);
        timer.it_interval.tv_usec = disarm ? 0 : 5000;
        return installed_ && ::setitimer(ITIMER_REAL, &timer, nullptr) == 0;
    }

private:
    struct sigaction previous_;
    sigset_t mask_before_;
    bool installed_;
};

bool lock_now(int fd, lock_outcome& outcome)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        outcome = lock_outcome::locked;
        return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
        outcome = lock_outcome::refused;
        return true;
    }
    return false;
}

// Waits in flock itself, so the lock comes the moment its holder lets go and
// waiters queue as the kernel orders them. Without a timer, it tries every
// few milliseconds instead.
lock_outcome lock_before(int fd, clock_type::time_point deadline)
{
    lock_outcome outcome;
    if (lock_now(fd, outcome))
        return outcome;
    wait_timer timer;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock_type::now());
        if (left.count() <= 0)
            return lock_outcome::timed_out;
        if (!timer.set(left)) {
            const struct timespec pause = {0, 5000000};
            ::nanosleep(&pause, nullptr);
            if (lock_now(fd, outcome))
                return outcome;
            continue;
        }
        // A timer armed late would end the wait late: it is armed again for what is left.
        if (deadline - clock_type::now() < left - std::chrono::milliseconds(5))
            continue;
        if (::flock(fd, LOCK_EX) == 0)
            return lock_outcome::locked;
        if (errno != EINTR)
            return lock_outcome::refused;
    }
}

} // namespace

directory_lock::directory_lock(int dir, std::chrono::milliseconds bound)
    : dir_(dir), outcome_(lock_before(dir, clock_type::now() + bound)), held_(outcome_ == lock_outcome::locked)
{
}

void directory_lock::release()
{
    if (!held_)
        return;
    ::flock(dir_, LOCK_UN);
    held_ = false;
}
