#include "data_copy.hpp"

#include "fail_with_errno.hpp"

#include "descriptor_io.hpp"
#include "error_roles.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

using boost::system::error_code;

namespace {

// From fastest to plainest; each later one works where an earlier one does not.
enum class method { copy_file_range, sendfile, read_write };

// Small enough that the writeback of one chunk starts while the next is copied.
constexpr std::size_t chunk = 8 << 20;

// Answers as the calls it stands in for: the count, or -1 with errno.
ssize_t read_and_write(int in, int out, std::size_t most)
{
    static char buffer[128 << 10];
    const ssize_t got = ::read(in, buffer, most < sizeof buffer ? most : sizeof buffer);
    if (got <= 0)
        return got;
    error_code ec;
    if (write_all(out, buffer, static_cast<std::size_t>(got), ec))
        return got;
    errno = ec.value();
    return -1;
}

ssize_t copy_some(method& how, int in, int out, std::size_t most)
{
    for (;;) {
        ssize_t n;
        if (how == method::copy_file_range)
            n = ::copy_file_range(in, nullptr, out, nullptr, most, 0);
        else if (how == method::sendfile)
            n = ::sendfile(out, in, nullptr, most);
        else
            return read_and_write(in, out, most);
        if (n >= 0 || errno == EINTR || !has_role(errno, error_role::method_refused))
            return n;
        how = how == method::copy_file_range ? method::sendfile : method::read_write;
    }
}

// Writes back what was copied while the copy goes on: every chunk's worth is
// started at once, and the one before it waited for, so that the flush that
// makes the copy durable finds little left to write and dirty pages stay
// bounded. Only a hint: an error here comes again from that flush.
class writeback {
public:
    explicit writeback(int out) : out_(out) {}
    void copied(ssize_t bytes)
    {
        pending_ += bytes;
        if (pending_ < static_cast<off_t>(chunk))
            return;
        const off_t end = ::lseek(out_, 0, SEEK_CUR);
        if (end >= pending_)
            ::sync_file_range(out_, end - pending_, pending_, SYNC_FILE_RANGE_WRITE);
        if (end >= pending_ + previous_)
            ::sync_file_range(out_, end - pending_ - previous_, previous_,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        previous_ = pending_;
        pending_ = 0;
    }

private:
    int out_;
    off_t pending_ = 0;
    off_t previous_ = 0;
};

// Copies from the current offsets until `length` bytes are copied or the input
// ends, which `ended` tells. A call that copies nothing proves no end: a
// pseudo-file gives copy_file_range and sendfile nothing, so only a read's 0
// ends the copy.
bool copy_span(int in, int out, off_t length, bool& ended, error_code& ec)
{
    method how = method::copy_file_range;
    writeback started(out);
    ended = false;
    while (length > 0) {
        const std::size_t most = static_cast<std::size_t>(length) < chunk ? static_cast<std::size_t>(length) : chunk;
        const ssize_t n = copy_some(how, in, out, most);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail_with_errno(ec);
        if (n == 0 && how == method::read_write) {
            ended = true;
            return true;
        }
        if (n == 0)
            how = method::read_write;
        started.copied(n);
        length -= n;
    }
    return true;
}

constexpr off_t to_the_end = static_cast<off_t>(LLONG_MAX);

// As cp judges it: fewer blocks than the size needs.
bool looks_sparse(int in)
{
    struct stat st;
    return ::fstat(in, &st) == 0 && st.st_size > 0 && st.st_blocks < st.st_size / 512;
}

// Copies the data extents of a sparse file and leaves its holes, up to the
// end its size shows once they are copied; the offsets are left there. Input
// that ends before its extents do (a sysfs file reports 4096 bytes and holds a
// few) ends the copy there.
bool copy_extents(int in, int out, error_code& ec)
{
    off_t at = 0;
    bool ended = false;
    while (!ended) {
        const off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break;
        if (data < 0)
            return fail_with_errno(ec);
        const off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || ::lseek(in, data, SEEK_SET) < 0 || ::lseek(out, data, SEEK_SET) < 0)
            return fail_with_errno(ec);
        if (!copy_span(in, out, hole - data, ended, ec))
            return false;
        at = hole;
    }
    if (ended)
        return true;
    // The hole the file ends in. A file that shrank meanwhile keeps what was read.
    struct stat now, copied;
    if (::fstat(in, &now) != 0 || ::fstat(out, &copied) != 0)
        return fail_with_errno(ec);
    const off_t end = now.st_size > copied.st_size ? now.st_size : copied.st_size;
    if (::ftruncate(out, end) != 0 || ::lseek(in, end, SEEK_SET) < 0 || ::lseek(out, end, SEEK_SET) < 0)
        return fail_with_errno(ec);
    return true;
}

// Whether the filesystem of `fd` can share extents between files. FICLONE is
// asked only there: Android's policy allows a domain no ioctl but a short
// list, so on ext4, f2fs, FAT or FUSE the call would be denied, and audited,
// on every copy, for nothing.
bool can_share_extents(int fd)
{
    constexpr unsigned long btrfs = 0x9123683e, xfs = 0x58465342, bcachefs = 0xca451a4e, ocfs2 = 0x7461636f,
                            nfs = 0x6969, smb2 = 0xfe534d42, cifs = 0xff534d42, zfs = 0x2fc12fc1;
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case btrfs:
    case xfs:
    case bcachefs:
    case ocfs2:
    case nfs:
    case smb2:
    case cifs:
    case zfs:
        return true;
    default:
        return false;
    }
}

} // namespace

bool copy_file_data(int in, int out, error_code& ec)
{
    // Shares the source's extents (btrfs, xfs): instant, and no space taken.
    if (can_share_extents(out) && ::ioctl(out, FICLONE, in) == 0)
        return true;
    if (looks_sparse(in) && !copy_extents(in, out, ec))
        return false;
    // Everything from there, up to the end of input: all of a dense file, and
    // whatever a sparse one grew by.
    bool ended;
    return copy_span(in, out, to_the_end, ended, ec);
}
