#include "copy_with_fallback.hpp"

#include "temp_dir.hpp"

#include <sys/stat.h>

namespace fs = boost::filesystem;

using copy_by_chunks_test = temp_dir_test;

static mode_t mode_of(const std::string& file)
{
    struct stat st;
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(copy_by_chunks_test, copies_every_byte_with_the_source_bits_despite_the_umask)
{
    std::string content;
    for (int i = 0; i < 1000; ++i)
        content += static_cast<char>(i * 7);
    const std::string source = write("source", content);
    ::chmod(source.c_str(), 0741);
    const mode_t old_umask = ::umask(077);
    const bool copied = copy_by_chunks(source, path("copy"));
    ::umask(old_umask);
    ASSERT_TRUE(copied);
    EXPECT_EQ(read(path("copy")), content);
    EXPECT_EQ(mode_of(path("copy")), 0741u);
}

TEST_F(copy_by_chunks_test, never_overwrites_or_follows_a_link)
{
    const std::string source = write("source", "new");
    write("existing", "old");
    fs::create_symlink("elsewhere", path("dangling"));
    EXPECT_FALSE(copy_by_chunks(source, path("existing")));
    EXPECT_FALSE(copy_by_chunks(source, path("dangling")));
    EXPECT_EQ(read(path("existing")), "old");
    EXPECT_FALSE(fs::exists(path("elsewhere")));
}

TEST_F(copy_by_chunks_test, missing_source_creates_nothing)
{
    EXPECT_FALSE(copy_by_chunks(path("missing"), path("copy")));
    EXPECT_FALSE(fs::exists(path("copy")));
}

using copy_with_fallback_test = temp_dir_test;

TEST_F(copy_with_fallback_test, failed_copy_keeps_what_stood_there)
{
    const std::string source = write("source", "new");
    fs::create_directory(path("copy"));
    write("copy/inside", "old");
    boost::system::error_code ec;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(copy_with_fallback(source, path("copy"), ec));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error copying '" + source + "' -> '" + path("copy") + "': File exists\n");
    EXPECT_EQ(read(path("copy/inside")), "old");
}
