#include "copy_with_fallback.hpp"

#include "temp_dir.hpp"

#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>

namespace fs = boost::filesystem;

static mode_t mode_of(const std::string& file)
{
    struct stat st;
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class copy_by_chunks_test : public temp_dir_test {
protected:
    bool copy(const std::string& source, const std::string& destination, bool source_is_link = false)
    {
        unique_fd lock;
        return copy_by_chunks(source, destination, source_is_link, lock, ec);
    }
    boost::system::error_code ec;
};

TEST_F(copy_by_chunks_test, copies_every_byte_with_the_source_bits_despite_the_umask)
{
    std::string content;
    for (int i = 0; i < 1000; ++i)
        content += static_cast<char>(i * 7);
    const std::string source = write("source", content);
    ::chmod(source.c_str(), 0741);
    const mode_t old_umask = ::umask(077);
    const bool copied = copy(source, path("copy"));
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
    EXPECT_FALSE(copy(source, path("existing")));
    EXPECT_EQ(ec.value(), EEXIST);
    EXPECT_FALSE(copy(source, path("dangling")));
    EXPECT_EQ(read(path("existing")), "old");
    EXPECT_FALSE(fs::exists(path("elsewhere")));
}

TEST_F(copy_by_chunks_test, missing_source_creates_nothing)
{
    EXPECT_FALSE(copy(path("missing"), path("copy")));
    EXPECT_EQ(ec.value(), ENOENT);
    EXPECT_FALSE(fs::exists(path("copy")));
}

TEST_F(copy_by_chunks_test, follows_a_source_link_only_when_told_it_is_one)
{
    write("target", "secret");
    fs::create_symlink("target", path("link"));
    EXPECT_FALSE(copy(path("link"), path("refused")));
    EXPECT_EQ(ec.value(), ELOOP);
    EXPECT_TRUE(copy(path("link"), path("followed"), true));
    EXPECT_EQ(read(path("followed")), "secret");
}

TEST_F(copy_by_chunks_test, releases_the_lock_once_its_file_exists)
{
    const std::string source = write("source", "x");
    unique_fd lock(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    ASSERT_TRUE(copy_by_chunks(source, path("copy"), false, lock, ec));
    EXPECT_FALSE(lock);
    const unique_fd other(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(copy_by_chunks_test, keeps_the_lock_when_its_file_cannot_be_made)
{
    const std::string source = write("source", "x");
    write("copy", "old");
    unique_fd lock(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_FALSE(copy_by_chunks(source, path("copy"), false, lock, ec));
    EXPECT_TRUE(lock);
}

using copy_with_fallback_test = temp_dir_test;

TEST_F(copy_with_fallback_test, failed_copy_keeps_what_stood_there)
{
    const std::string source = write("source", "new");
    fs::create_directory(path("copy"));
    write("copy/inside", "old");
    boost::system::error_code ec;
    unique_fd lock;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(copy_with_fallback(source, path("copy"), lock, ec));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error copying '" + source + "' -> '" + path("copy") + "': File exists\n");
    EXPECT_EQ(read(path("copy/inside")), "old");
}

TEST_F(copy_with_fallback_test, refused_kind_reports_the_fallbacks_error)
{
    // A pipe with a directory standing under the new name: the fallback cannot
    // create its file, and that, not the library's refusal, is the reason.
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    fs::create_directory(path("copy"));
    boost::system::error_code ec;
    unique_fd lock;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(copy_with_fallback(path("pipe"), path("copy"), lock, ec));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error copying '" + path("pipe") + "' -> '" + path("copy") + "': File exists\n");
}

using name_is_free_test = temp_dir_test;

TEST_F(name_is_free_test, anything_standing_there_takes_the_name)
{
    boost::system::error_code ec;
    EXPECT_TRUE(name_is_free(path("free"), ec));
    fs::create_symlink("nowhere", path("dangling"));
    EXPECT_FALSE(name_is_free(path("dangling"), ec));
    EXPECT_EQ(ec.value(), EEXIST);
    ec.clear();
    EXPECT_FALSE(name_is_free(path(std::string(300, 'x')), ec));
    EXPECT_EQ(ec.value(), ENAMETOOLONG);
}
