/*
 * Runs byte copies of files and links into a test directory and checks the bytes, the permission
 * bits and what stood under the new name before. The fixture's copy() goes through the whole
 * sequence: open the source, arm a guard, create the file, fill it, disarm.
 */
#include "byte_copy.hpp"

#include "temp_dir.hpp"

#include <sys/stat.h>

namespace fs = boost::filesystem;

class byte_copy_test : public destination_test {
protected:
    bool copy(const std::string& source_path, const std::string& name)
    {
        source_file source;
        if (!source.open(source_path, ec))
            return false;
        // An early return below leaves the guard armed, so its destructor removes the unfinished
        // file.
        partial_copy_guard guard(handle.get(), name.c_str());
        unique_fd out = create_byte_copy(source, guard, ec);
        if (!out || !fill_byte_copy(source, out, ec))
            return false;
        guard.disarm();
        return true;
    }
};

TEST_F(byte_copy_test, copies_every_byte_with_the_source_bits_despite_the_umask)
{
    std::string content;
    // Steps of 7 reach all 256 byte values, zero and newline among them, well within 1000 rounds.
    for (int i = 0; i < 1000; ++i)
        content += static_cast<char>(i * 7);
    const std::string source = write("source", content);
    ::chmod(source.c_str(), 0741);
    // Applied to 0741, this mask alone would leave 0700.
    const mode_t old_umask = ::umask(077);
    const bool copied = copy(source, "copy");
    ::umask(old_umask);
    ASSERT_TRUE(copied) << ec.message();
    EXPECT_EQ(read(path("copy")), content);
    EXPECT_EQ(mode_of(path("copy")), 0741u);
}

TEST_F(byte_copy_test, never_overwrites_or_follows_a_link)
{
    const std::string source = write("source", "new");
    write("existing", "old");
    fs::create_symlink("elsewhere", path("dangling"));
    EXPECT_FALSE(copy(source, "existing"));
    EXPECT_EQ(ec.value(), EEXIST);
    // Following this link would create "elsewhere", which the last check looks for.
    EXPECT_FALSE(copy(source, "dangling"));
    EXPECT_EQ(read(path("existing")), "old");
    EXPECT_FALSE(fs::exists(path("elsewhere")));
}

TEST_F(byte_copy_test, follows_a_link_source_from_its_own_directory)
{
    // "target" exists only in sub, so resolving the link from another directory would not find it.
    fs::create_directory(path("sub"));
    write("sub/target", "through the link");
    fs::create_symlink("target", path("sub/link"));
    ASSERT_TRUE(copy(path("sub/link"), "copy")) << ec.message();
    EXPECT_EQ(read(path("copy")), "through the link");
}

TEST_F(byte_copy_test, a_link_gives_the_bits_of_the_file_it_leads_to)
{
    const std::string target = write("secret", "private");
    ::chmod(target.c_str(), 0600);
    fs::create_symlink("secret", path("link"));
    ASSERT_TRUE(copy(path("link"), "copy")) << ec.message();
    EXPECT_EQ(read(path("copy")), "private");
    EXPECT_EQ(mode_of(path("copy")), 0600u);
}
