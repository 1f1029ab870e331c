#include "error_roles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

// Each role as docs/reliability.md names it.
const std::map<std::string, error_role> documented_roles = {
    {"a method refused", error_role::method_refused},
    {"storage failed", error_role::storage_failed},
    {"no flush offered", error_role::flush_not_offered},
    {"no bits kept", error_role::bits_refused},
    {"a taken name", error_role::name_taken},
    {"no exclusive move", error_role::no_exclusive_move},
    {"no links held", error_role::links_not_held},
};

std::string read_doc(const std::string& name)
{
    std::ifstream in(std::string(ROTCOPY_SOURCE_DIR) + "/docs/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names of the errno values that play `role`, in the table's order.
// ENOTSUP is EOPNOTSUPP on Linux: the table lists it after EOPNOTSUPP, for
// systems where they differ, so a value met again is ENOTSUP.
std::vector<std::string> code_errors(error_role role)
{
    std::vector<std::string> names;
    for (const int* e = errors_of(role); *e != 0; ++e) {
        const std::string name = ::strerrorname_np(*e);
        names.push_back(std::find(names.begin(), names.end(), name) == names.end() ? name : "ENOTSUP");
    }
    return names;
}

// The E-names in `text`, in order.
std::vector<std::string> errno_names(const std::string& text)
{
    const std::regex name(R"(\bE[A-Z]+\b)");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it)
        names.push_back(it->str());
    return names;
}

} // namespace

TEST(error_roles, the_docs_table_is_the_codes)
{
    const std::string doc = read_doc("reliability.md");
    const std::size_t start = doc.find("### What an error means\n");
    ASSERT_NE(start, std::string::npos);
    const std::string section = doc.substr(start, doc.find("\n### ", start + 1) - start);
    std::map<std::string, std::vector<std::string>> documented;
    const std::regex row(R"(\n\| ([a-z ]+) \| ([^|]*`E[^|]*) \|)");
    for (auto it = std::sregex_iterator(section.begin(), section.end(), row); it != std::sregex_iterator(); ++it)
        documented[(*it)[1]] = errno_names((*it)[2]);
    std::map<std::string, std::vector<std::string>> code;
    for (const auto& [name, role] : documented_roles)
        code[name] = code_errors(role);
    EXPECT_EQ(documented, code);
}

TEST(error_roles, the_man_page_names_the_filesystems_without_a_flush)
{
    const std::string page = read_doc("rotcopy.1.in");
    std::smatch listed;
    ASSERT_TRUE(std::regex_search(page, listed,
                                  std::regex(R"(A filesystem that offers no flush\n((?:\.[BR]+ .*\n)+)is taken)")));
    // The page names ENOTSUP once, as EOPNOTSUPP.
    std::vector<std::string> code = code_errors(error_role::flush_not_offered);
    code.erase(std::remove(code.begin(), code.end(), "ENOTSUP"), code.end());
    EXPECT_EQ(errno_names(listed[1]), code);
}
