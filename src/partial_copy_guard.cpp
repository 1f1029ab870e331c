#include "partial_copy_guard.hpp"

#include "file_identity.hpp"
#include "numbered_copies.hpp"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <atomic>
#include <optional>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <stdexcept>
#include <unistd.h>

namespace {

constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int signal_count = sizeof stop_signals / sizeof stop_signals[0];

struct sigaction previous[signal_count];

// What the handler removes, written only while the stop signals are held back.
// The handler reads the entry's record only once `made` says it is whole, and
// the staging directory's once `staged` does. The entry stands in
// `guarded_dir`: the staging directory until it is placed, then the destination.
volatile sig_atomic_t guarded_dir = -1;
std::atomic<const char*> guarded_name{nullptr};
volatile sig_atomic_t made = 0;
struct stat made_entry;
volatile sig_atomic_t staging_parent = -1;
std::atomic<const char*> staging_name{nullptr};
volatile sig_atomic_t staged = 0;
struct stat staging_entry;
// Set where the filesystem shows an owner of its own on the staging directory
// made: its owner then says nothing of who made it.
volatile sig_atomic_t owner_not_kept = 0;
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

// Async-signal-safe calls only. Removes the staging directory if it is still
// this run's; it is left where it holds something (a removal that failed).
void remove_staging()
{
    struct stat now;
    const char* name = staging_name.load();
    // Another user's directory, swapped in under the name before it was taken, stays.
    if (!staged || ::fstatat(staging_parent, name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(identity_of(now) == identity_of(staging_entry)) || (now.st_uid != ::geteuid() && !owner_not_kept))
        return;
    if (::unlinkat(staging_parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT)
        staged = 0;
}

// The handler keeps its action and runs with every stop signal held back, so a
// second signal waits until the copy is removed. (With SA_RESETHAND, a second
// signal sent in the moment between the first one's delivery and the handler's
// mask found the default action and killed the process with its copy left.)
extern "C" void remove_copy_and_stop(int signal)
{
    remove_made_entry();
    remove_staging();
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

} // namespace

partial_copy_guard::partial_copy_guard(int dir, const char* name) : dir_(dir), name_(name)
{
    if (guard_exists)
        throw std::logic_error("one partial copy guard at a time");
    guard_exists = true;
    hold_signals();
    guarded_dir = dir;
    guarded_name = name_.c_str();
    made = 0;
    staging_parent = dir;
    staged = 0;
    owner_not_kept = 0;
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
    // Left without disarm(): the copy was not kept (an exception on the way out).
    if (armed_) {
        boost::system::error_code ignored;
        remove(ignored);
    }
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

// The one entry the directory open as `fd` holds, or nothing when it holds none
// or more than one; false when it cannot be listed.
static bool only_entry(int fd, std::optional<std::string>& entry)
{
    entry.reset();
    char buffer[512];
    for (;;) {
        const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        for (ssize_t at = 0; at < got;) {
            const auto* listed = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += listed->d_reclen;
            const std::string_view listed_name(listed->d_name);
            if (listed_name == "." || listed_name == "..")
                continue;
            if (entry)
                return false;
            entry = std::string(listed_name);
        }
    }
}

// Whether the directory open as `fd` holds nothing.
static bool is_empty_directory(int fd)
{
    std::optional<std::string> entry;
    return only_entry(fd, entry) && !entry;
}

// Whether the filesystem of `fd` keeps the owner and bits each entry is given.
// FAT, exFAT, FUSE and Android's sdcardfs may show the mount's for all.
static bool keeps_owners_and_bits(int fd)
{
    constexpr unsigned long msdos = 0x4d44, exfat = 0x2011bab0, fuse = 0x65735546, sdcardfs = 0x5dca2df5;
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0)
        return true;
    const unsigned long type = static_cast<unsigned long>(fs.f_type);
    return type != msdos && type != exfat && type != fuse && type != sdcardfs;
}

// Removes `name` from the private directory `staging` if it is a link or an empty directory.
static bool remove_staged_entry(int staging, const std::string& name)
{
    struct stat st;
    if (::fstatat(staging, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISLNK(st.st_mode))
        return ::unlinkat(staging, name.c_str(), 0) == 0;
    // AT_REMOVEDIR removes an empty directory only.
    return S_ISDIR(st.st_mode) && ::unlinkat(staging, name.c_str(), AT_REMOVEDIR) == 0;
}

void remove_leftover_staging(int dir, const std::string& name)
{
    const std::string leftover_name = staging_name_of(name);
    const unique_fd staging(::openat(dir, leftover_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!staging || ::fstat(staging.get(), &st) != 0 || st.st_uid != ::geteuid())
        return;
    // Where bits are kept, a run makes its staging directory 0700 and never changes it.
    if ((st.st_mode & 07777) != 0700 && keeps_owners_and_bits(staging.get()))
        return;
    std::optional<std::string> held;
    if (!only_entry(staging.get(), held) || (held && (*held != name || !remove_staged_entry(staging.get(), name))))
        return;
    // Removed only while its name still leads to the directory checked.
    struct stat now;
    if (::fstatat(dir, leftover_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && identity_of(now) == identity_of(st))
        ::unlinkat(dir, leftover_name.c_str(), AT_REMOVEDIR);
}

// Makes the directory `name` in `dir`, 0700 whatever the umask, and records it.
static bool make_staging(int dir, const char* name)
{
    const mode_t umask_before = ::umask(0);
    const int made_it = ::mkdirat(dir, name, 0700);
    ::umask(umask_before);
    if (made_it != 0)
        return false;
    if (::fstatat(dir, name, &staging_entry, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    staged = 1;
    return true;
}

int partial_copy_guard::stage(boost::system::error_code& ec)
{
    staging_name_ = staging_name_of(name_);
    staging_name = staging_name_.c_str();
    // What stands under the name is not this run's: a stopped run's leftovers
    // were cleared before (remove_leftover_staging). It stays as it is, and the
    // entry is made in place.
    if (!create([&] { return make_staging(dir_, staging_name_.c_str()); }, ec)) {
        if (ec.value() == EEXIST)
            ec.assign(ENOTSUP, boost::system::system_category());
        return -1;
    }
    // Taken only while it is the one made: private to this run's user and empty,
    // so that what is made in it is out of every other user's reach.
    staging_ = unique_fd(::openat(dir_, staging_name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!staging_ || ::fstat(staging_.get(), &st) != 0) {
        ec.assign(errno, boost::system::system_category());
        return -1;
    }
    if (!(identity_of(st) == identity_of(staging_entry)) || !is_empty_directory(staging_.get())) {
        ec.assign(EEXIST, boost::system::system_category());
        return -1;
    }
    const bool owner_shown = st.st_uid == ::geteuid();
    // Another user's directory, swapped in before it was recorded, where owners are kept.
    if (!owner_shown && keeps_owners_and_bits(staging_.get())) {
        ec.assign(EEXIST, boost::system::system_category());
        return -1;
    }
    // Shown writable by others, or owned by another: a filesystem that keeps no
    // bits or sets every owner itself (FAT, exFAT, FUSE), where no directory can
    // be kept from other users. The one made goes, and the entry is made in place.
    if ((st.st_mode & 022) != 0 || !owner_shown) {
        staging_.close();
        hold_signals();
        owner_not_kept = !owner_shown;
        release_signals();
        boost::system::error_code ignored;
        remove(ignored);
        ec.assign(ENOTSUP, boost::system::system_category());
        return -1;
    }
    hold_signals();
    guarded_dir = staging_.get();
    release_signals();
    return staging_.get();
}

bool partial_copy_guard::place(boost::system::error_code& ec)
{
    hold_signals();
    bool moved = ::renameat2(staging_.get(), name_.c_str(), dir_, name_.c_str(), RENAME_NOREPLACE) == 0;
    // Without a rename that never replaces (FUSE without rename2), anything but a
    // directory is linked into place, which never replaces either.
    if (!moved && errno == EINVAL && !S_ISDIR(made_entry.st_mode) &&
        ::linkat(staging_.get(), name_.c_str(), dir_, name_.c_str(), 0) == 0) {
        ::unlinkat(staging_.get(), name_.c_str(), 0);
        moved = true;
    }
    const int error = errno;
    if (moved)
        guarded_dir = dir_;
    release_signals();
    if (!moved) {
        ec.assign(error, boost::system::system_category());
        return false;
    }
    hold_signals();
    remove_staging();
    release_signals();
    return true;
}

bool partial_copy_guard::remove(boost::system::error_code& ec)
{
    hold_signals();
    const int error = remove_made_entry();
    remove_staging();
    // An entry made from here on is made in the destination itself.
    if (!staged)
        guarded_dir = dir_;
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
    staged = 0;
    guarded_name = nullptr;
    staging_name = nullptr;
    armed_ = false;
    release_signals();
}
