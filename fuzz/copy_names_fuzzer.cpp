// Checks name recognition against Boost.Regex's reading of the pattern it
// stands for: the prefix, escaped so that the Perl syntax takes it literally,
// then "_(\d+)". The input is a prefix and a file name separated by the first
// NUL byte.
#include "numbered_copies.hpp"

#include <boost/regex.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

static boost::regex perl_pattern(const std::string& prefix)
{
    std::string pattern;
    for (const char c : prefix) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos)
            pattern += '\\';
        pattern += c;
    }
    return boost::regex(pattern + "_(\\d+)");
}

// The number the pattern's digit group reads as, or nothing where the pattern
// does not cover the whole name or the number is above max_copy_number.
static std::optional<std::uint32_t> reference(const std::string& prefix, const std::string& name)
{
    boost::smatch match;
    if (!boost::regex_match(name, match, perl_pattern(prefix)))
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char digit : std::string(match[1])) {
        value = value * 10 + static_cast<std::uint64_t>(digit - '0');
        if (value > max_copy_number)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    if (split == std::string::npos)
        return 0;
    const std::string prefix = input.substr(0, split);
    const std::string name = input.substr(split + 1);

    const std::optional<std::uint32_t> number = number_of_copy(prefix, name);
    if (number != reference(prefix, name))
        std::abort();
    // Whatever it recognises, it must also recognise the name it writes for that number.
    if (number && number_of_copy(prefix, numbered_copy_name(prefix, *number)) != number)
        std::abort();
    return 0;
}
