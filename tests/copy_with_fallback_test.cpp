#include "byte_copy.hpp"
#include "copy_with_fallback.hpp"
#include "file_copy.hpp"
#include "new_entry.hpp"
#include "partial_copy_guard.hpp"
#include "source_file.hpp"

#include "temp_dir.hpp"

#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

namespace fs = boost::filesystem;

static mode_t mode_of(const std::string& file)
{
    struct stat st;
    return ::lstat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A temporary directory open as the destination, as the run opens it.
class destination_test : public temp_dir_test {
protected:
    destination_test() : handle(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    unique_fd handle;
    boost::system::error_code ec;
};

class copy_by_chunks_test : public destination_test {
protected:
    bool copy(const std::string& source_path, const std::string& name)
    {
        source_file source;
        if (!source.open(source_path, ec))
            return false;
        partial_copy_guard guard(handle.get(), name.c_str());
        directory_lock lock(handle.get());
        return copy_by_chunks(source, guard, lock, ec);
    }
};

TEST_F(copy_by_chunks_test, copies_every_byte_with_the_source_bits_despite_the_umask)
{
    std::string content;
    for (int i = 0; i < 1000; ++i)
        content += static_cast<char>(i * 7);
    const std::string source = write("source", content);
    ::chmod(source.c_str(), 0741);
    const mode_t old_umask = ::umask(077);
    const bool copied = copy(source, "copy");
    ::umask(old_umask);
    ASSERT_TRUE(copied) << ec.message();
    EXPECT_EQ(read(path("copy")), content);
    EXPECT_EQ(mode_of(path("copy")), 0741u);
}

TEST_F(copy_by_chunks_test, never_overwrites_or_follows_a_link)
{
    const std::string source = write("source", "new");
    write("existing", "old");
    fs::create_symlink("elsewhere", path("dangling"));
    EXPECT_FALSE(copy(source, "existing"));
    EXPECT_EQ(ec.value(), EEXIST);
    EXPECT_FALSE(copy(source, "dangling"));
    EXPECT_EQ(read(path("existing")), "old");
    EXPECT_FALSE(fs::exists(path("elsewhere")));
}

TEST_F(copy_by_chunks_test, follows_a_link_source_from_its_own_directory)
{
    fs::create_directory(path("sub"));
    write("sub/target", "through the link");
    fs::create_symlink("target", path("sub/link"));
    ASSERT_TRUE(copy(path("sub/link"), "copy")) << ec.message();
    EXPECT_EQ(read(path("copy")), "through the link");
}

TEST_F(copy_by_chunks_test, a_link_gives_the_bits_of_the_file_it_leads_to)
{
    const std::string target = write("secret", "private");
    ::chmod(target.c_str(), 0600);
    fs::create_symlink("secret", path("link"));
    ASSERT_TRUE(copy(path("link"), "copy")) << ec.message();
    EXPECT_EQ(read(path("copy")), "private");
    EXPECT_EQ(mode_of(path("copy")), 0600u);
}

TEST_F(copy_by_chunks_test, releases_the_lock_once_its_file_exists)
{
    const std::string source = write("source", "x");
    source_file from;
    ASSERT_TRUE(from.open(source, ec));
    partial_copy_guard guard(handle.get(), "copy");
    directory_lock lock(handle.get());
    ASSERT_EQ(lock.outcome(), lock_outcome::locked);
    ASSERT_TRUE(copy_by_chunks(from, guard, lock, ec));
    const unique_fd other(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(copy_by_chunks_test, keeps_the_lock_when_its_file_cannot_be_made)
{
    const std::string source = write("source", "x");
    write("copy", "old");
    source_file from;
    ASSERT_TRUE(from.open(source, ec));
    partial_copy_guard guard(handle.get(), "copy");
    directory_lock lock(handle.get());
    EXPECT_FALSE(copy_by_chunks(from, guard, lock, ec));
    const unique_fd other(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

using source_file_test = destination_test;

TEST_F(source_file_test, a_link_is_looked_up_as_itself)
{
    write("target", "secret");
    fs::create_symlink("target", path("link"));
    source_file source;
    ASSERT_TRUE(source.open(path("link"), ec));
    EXPECT_TRUE(source.is_link());
    std::string target;
    ASSERT_TRUE(source.read_link(target, ec));
    EXPECT_EQ(target, "target");
}

TEST_F(source_file_test, takes_the_file_the_path_leads_to_at_the_lookup)
{
    // Saved again by a temporary name and a rename: the new file is the source.
    write("source", "first");
    write("source.tmp", "saved again");
    fs::rename(path("source.tmp"), path("source"));
    source_file source;
    ASSERT_TRUE(source.open(path("source"), ec)) << ec.message();
    const unique_fd in = source.open_for_reading(ec);
    ASSERT_TRUE(in) << ec.message();
    char buffer[32];
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "saved again");
    fs::remove(path("source"));
    EXPECT_FALSE(source.open(path("source"), ec));
    EXPECT_EQ(ec.value(), ENOENT);
}

TEST_F(source_file_test, reads_the_file_looked_up_after_its_path_was_swapped)
{
    write("source", "looked up");
    write("other", "swapped in");
    source_file source;
    ASSERT_TRUE(source.open(path("source"), ec));
    fs::rename(path("other"), path("source"));
    const unique_fd in = source.open_for_reading(ec);
    ASSERT_TRUE(in) << ec.message();
    char buffer[32];
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "looked up");
}

using file_copy_test = destination_test;

TEST_F(file_copy_test, sparse_source_keeps_its_holes)
{
    // 64 MiB with a page of data at each end.
    const off_t size = 64 << 20;
    const std::string head(4096, 'h'), tail(4096, 't');
    {
        const unique_fd out(::open(path("sparse").c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_EQ(::pwrite(out.get(), head.data(), head.size(), 0), 4096);
        ASSERT_EQ(::pwrite(out.get(), tail.data(), tail.size(), size - 4096), 4096);
    }
    const unique_fd in(::open(path("sparse").c_str(), O_RDONLY));
    const unique_fd out(::open(path("copy").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    ASSERT_TRUE(copy_file_data(in.get(), out.get(), ec)) << ec.message();
    struct stat st;
    ASSERT_EQ(::stat(path("copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes were written out";
    const std::string copy = read(path("copy"));
    EXPECT_EQ(copy.substr(0, 4096), head);
    EXPECT_EQ(copy.substr(static_cast<std::size_t>(size) - 4096), tail);
    EXPECT_EQ(copy.find_first_not_of('\0', 4096), static_cast<std::size_t>(size) - 4096);
}

TEST_F(file_copy_test, pseudo_file_that_reports_no_size_is_copied_whole)
{
    std::string expected;
    ASSERT_TRUE(static_cast<bool>(std::getline(std::ifstream("/proc/self/mountinfo"), expected)));
    const unique_fd in(::open("/proc/self/mountinfo", O_RDONLY));
    const unique_fd out(::open(path("copy").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    ASSERT_TRUE(copy_file_data(in.get(), out.get(), ec)) << ec.message();
    EXPECT_EQ(read(path("copy")).substr(0, expected.size()), expected);
}

using new_entry_test = destination_test;

TEST_F(new_entry_test, bits_are_exact_and_set_id_bits_need_the_same_owner)
{
    const struct {
        mode_t source;
        bool same_owner;
        mode_t copy;
    } rows[] = {
        {0777, true, 0777},   {02775, true, 02775}, {01777, true, 01777}, {04755, true, 04755},
        {04755, false, 0755}, {06755, false, 0755}, {0640, false, 0640},
    };
    const mode_t old_umask = ::umask(077);
    for (const auto& row : rows) {
        const unique_fd fd(::open(path("copy").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        struct stat source;
        ASSERT_EQ(::fstat(fd.get(), &source), 0);
        source.st_mode = S_IFREG | row.source;
        if (!row.same_owner) {
            source.st_uid += 1;
            source.st_gid += 1;
        }
        EXPECT_TRUE(apply_source_bits(fd.get(), source, ec)) << ec.message();
        EXPECT_EQ(mode_of(path("copy")), row.copy) << std::oct << row.source << " same owner " << row.same_owner;
        fs::remove(path("copy"));
    }
    ::umask(old_umask);
}

using partial_copy_guard_test = destination_test;

TEST_F(partial_copy_guard_test, removes_only_the_entry_it_made)
{
    {
        partial_copy_guard guard(handle.get(), "copy");
        ASSERT_TRUE(guard.create_file(0600));
        EXPECT_TRUE(guard.remove(ec));
        EXPECT_FALSE(fs::exists(path("copy")));
    }
    {
        // Something else took the name after the run made its entry (held open, so
        // that its inode number is not reused).
        partial_copy_guard guard(handle.get(), "copy");
        const unique_fd made = guard.create_file(0600);
        ASSERT_TRUE(made);
        fs::remove(path("copy"));
        write("copy", "theirs");
        EXPECT_TRUE(guard.remove(ec));
        EXPECT_EQ(read(path("copy")), "theirs");
    }
    {
        // The run never made its entry: what stands there is not its own.
        partial_copy_guard guard(handle.get(), "copy");
        EXPECT_FALSE(guard.create_file(0600));
        EXPECT_TRUE(guard.remove(ec));
        EXPECT_EQ(read(path("copy")), "theirs");
    }
}

using copy_with_fallback_test = destination_test;

TEST_F(copy_with_fallback_test, failed_copy_keeps_what_stood_there)
{
    const std::string source = write("source", "new");
    fs::create_directory(path("copy"));
    write("copy/inside", "old");
    directory_lock lock(handle.get());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(copy_with_fallback(source, handle.get(), "copy", "shown/copy", lock));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error copying '" + source + "' -> 'shown/copy': File exists\n");
    EXPECT_EQ(read(path("copy/inside")), "old");
}

TEST_F(copy_with_fallback_test, refused_kind_reports_the_fallbacks_error)
{
    // A pipe with a directory standing under the new name: the fallback cannot
    // create its file, and that, not the refusal of the kind, is the reason.
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    fs::create_directory(path("copy"));
    directory_lock lock(handle.get());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(copy_with_fallback(path("pipe"), handle.get(), "copy", "shown/copy", lock));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error copying '" + path("pipe") + "' -> 'shown/copy': File exists\n");
}

TEST_F(copy_with_fallback_test, directory_takes_the_source_bits_under_any_umask)
{
    for (const mode_t bits : {0777u, 02775u, 01755u, 0700u}) {
        for (const mode_t mask : {022u, 077u}) {
            fs::remove(path("source"));
            fs::remove(path("copy"));
            ASSERT_EQ(::mkdir(path("source").c_str(), 0700), 0);
            ASSERT_EQ(::chmod(path("source").c_str(), bits), 0);
            const mode_t old_umask = ::umask(mask);
            directory_lock lock(handle.get());
            ::testing::internal::CaptureStderr();
            const bool copied = copy_with_fallback(path("source"), handle.get(), "copy", "copy", lock);
            ::testing::internal::GetCapturedStderr();
            ::umask(old_umask);
            EXPECT_TRUE(copied);
            EXPECT_EQ(mode_of(path("copy")), bits) << std::oct << bits << " umask " << mask;
        }
    }
}

using name_is_free_test = destination_test;

TEST_F(name_is_free_test, anything_standing_there_takes_the_name)
{
    EXPECT_TRUE(name_is_free(handle.get(), "free", ec));
    fs::create_symlink("nowhere", path("dangling"));
    EXPECT_FALSE(name_is_free(handle.get(), "dangling", ec));
    EXPECT_EQ(ec.value(), EEXIST);
    ec.clear();
    EXPECT_FALSE(name_is_free(handle.get(), std::string(300, 'x'), ec));
    EXPECT_EQ(ec.value(), ENAMETOOLONG);
}
