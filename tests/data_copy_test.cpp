/*
 * Runs copy_file_data between two open descriptors and compares the result with the source, for a
 * file that is mostly hole and for a /proc file whose reported size is zero.
 */
#include "data_copy.hpp"

#include "temp_dir.hpp"

#include <unistd.h>

using data_copy_test = destination_test;

TEST_F(data_copy_test, sparse_source_keeps_its_holes)
{
    // 64 MiB with a page of data at each end.
    const off_t size = 64 << 20;
    const std::string head(4096, 'h'), tail(4096, 't');
    {
        const unique_fd out(::open(path("sparse").c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_EQ(::pwrite(out.get(), head.data(), head.size(), 0), 4096);
        // Starts at 67108864 - 4096 = 67104768, far past the head's end, so the gap is never
        // written and the size comes to exactly 64 MiB.
        ASSERT_EQ(::pwrite(out.get(), tail.data(), tail.size(), size - 4096), 4096);
    }
    const unique_fd in(::open(path("sparse").c_str(), O_RDONLY));
    const unique_fd out(::open(path("copy").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    ASSERT_TRUE(copy_file_data(in.get(), out.get(), ec)) << ec.message();
    struct stat st;
    ASSERT_EQ(::stat(path("copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    // st_blocks counts 512-byte units: two 4096-byte pages need about 16, and the 1 MiB limit
    // leaves room for filesystems that allocate in larger blocks.
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes were written out";
    const std::string copy = read(path("copy"));
    EXPECT_EQ(copy.substr(0, 4096), head);
    EXPECT_EQ(copy.substr(static_cast<std::size_t>(size) - 4096), tail);
    // The first non-zero byte after the head must be the tail's first, so the whole gap reads as
    // zeros.
    EXPECT_EQ(copy.find_first_not_of('\0', 4096), static_cast<std::size_t>(size) - 4096);
}

TEST_F(data_copy_test, pseudo_file_that_reports_no_size_is_copied_whole)
{
    // Read whole by this process, as the copy reads it: every byte, not the first line.
    const std::string expected = read("/proc/self/mountinfo");
    // With nothing read here, a copy that wrote nothing would pass the last comparison.
    ASSERT_FALSE(expected.empty());
    const unique_fd in(::open("/proc/self/mountinfo", O_RDONLY));
    const unique_fd out(::open(path("copy").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    ASSERT_TRUE(copy_file_data(in.get(), out.get(), ec)) << ec.message();
    EXPECT_EQ(read(path("copy")), expected);
}
