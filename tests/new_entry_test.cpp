#include "new_entry.hpp"

#include "temp_dir.hpp"

namespace fs = boost::filesystem;

using new_entry_test = destination_test;

TEST_F(new_entry_test, bits_are_exact_and_set_id_bits_need_the_same_owner_and_group)
{
    // Set-user-ID runs with the owner's rights and the file's group may read and
    // run it, so it stays only where both are the source's.
    const struct {
        mode_t source;
        bool other_owner, other_group;
        mode_t copy;
    } rows[] = {
        {0777, false, false, 0777},   {02775, false, false, 02775}, {01777, false, false, 01777},
        {04755, false, false, 04755}, {06755, false, false, 06755}, {04755, true, true, 0755},
        {06755, true, true, 0755},    {0640, true, true, 0640},     {04750, false, true, 0750},
        {06750, false, true, 0750},   {06750, true, false, 02750},
    };
    const mode_t old_umask = ::umask(077);
    for (const auto& row : rows) {
        const unique_fd fd(::open(path("copy").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        struct stat source;
        ASSERT_EQ(::fstat(fd.get(), &source), 0);
        source.st_mode = S_IFREG | row.source;
        source.st_uid += row.other_owner;
        source.st_gid += row.other_group;
        EXPECT_TRUE(apply_source_bits(fd.get(), source, access_acl(), ec)) << ec.message();
        EXPECT_EQ(mode_of(path("copy")), row.copy)
            << std::oct << row.source << " other owner " << row.other_owner << " other group " << row.other_group;
        fs::remove(path("copy"));
    }
    ::umask(old_umask);
}
