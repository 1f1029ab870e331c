#include "directory_lock.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>

using clock_type = std::chrono::steady_clock;

enum class lock_outcome { locked, refused, timed_out };

extern "C" void interrupt_the_wait(int) {}

// A real-time timer that interrupts a blocked flock at the deadline, and every
// few milliseconds after it in case the first signal came just before the call.
class wait_timer {
public:
    wait_timer()
    {
        struct sigaction action {};
        action.sa_handler = interrupt_the_wait; // no SA_RESTART: flock must return
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &previous_);
    }
    ~wait_timer()
    {
        set(std::chrono::microseconds(0));
        sigaction(SIGALRM, &previous_, nullptr);
    }
    wait_timer(const wait_timer&) = delete;
    wait_timer& operator=(const wait_timer&) = delete;

    void set(std::chrono::microseconds first)
    {
        const bool disarm = first.count() == 0;
        struct itimerval timer {};
        timer.it_value.tv_sec = static_cast<time_t>(first.count() / 1000000);
        timer.it_value.tv_usec = static_cast<suseconds_t>(first.count() % 1000000);
        timer.it_interval.tv_usec = disarm ? 0 : 5000;
        setitimer(ITIMER_REAL, &timer, nullptr);
    }

private:
    struct sigaction previous_;
};

// Waits in flock itself, so the lock comes the moment its holder lets go and
// waiters queue as the kernel orders them.
static lock_outcome lock_before(int fd, clock_type::time_point deadline)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return lock_outcome::locked;
    if (errno != EWOULDBLOCK && errno != EINTR)
        return lock_outcome::refused;
    wait_timer timer;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock_type::now());
        if (left.count() <= 0)
            return lock_outcome::timed_out;
        timer.set(left);
        if (::flock(fd, LOCK_EX) == 0)
            return lock_outcome::locked;
        if (errno != EINTR)
            return lock_outcome::refused;
    }
}

// Whether the path still leads, through any links, to the directory locked.
static bool still_names(const boost::filesystem::path& dir, int fd)
{
    struct stat by_path, locked;
    return ::stat(dir.c_str(), &by_path) == 0 && ::fstat(fd, &locked) == 0 &&
           by_path.st_dev == locked.st_dev && by_path.st_ino == locked.st_ino;
}

bool lock_directory(const boost::filesystem::path& dir, unique_fd& lock)
{
    const clock_type::time_point deadline = clock_type::now() + std::chrono::seconds(lock_wait_seconds);
    for (;;) {
        unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd)
            return true;
        switch (lock_before(fd.get(), deadline)) {
        case lock_outcome::refused:
            return true;
        case lock_outcome::timed_out:
            return false;
        case lock_outcome::locked:
            break;
        }
        if (still_names(dir, fd.get())) {
            lock = std::move(fd);
            return true;
        }
    }
}
