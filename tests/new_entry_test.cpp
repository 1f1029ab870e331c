#include "new_entry.hpp"

#include "temp_dir.hpp"

namespace fs = boost::filesystem;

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
