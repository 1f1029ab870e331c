// Checks name recognition against a plain reference: the input is a prefix and a
// file name separated by the first NUL byte.
#include "numbered_copies.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

// The rule written out by hand: the prefix, "_", one or more ASCII digits, nothing
// else, and a value no higher than max_copy_number.
static std::optional<std::uint32_t> reference(const std::string& prefix, const std::string& name)
{
    if (name.size() < prefix.size() + 2 || name.compare(0, prefix.size(), prefix) != 0 || name[prefix.size()] != '_')
        return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = prefix.size() + 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(name[i] - '0');
        if (value > max_copy_number)
            value = std::uint64_t(max_copy_number) + 1; // stays out of range, never wraps
    }
    if (value > max_copy_number)
        return std::nullopt;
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

    const boost::regex pattern = copy_name_pattern(prefix);
    const std::optional<std::uint32_t> number = number_of_copy(pattern, name);
    if (number != reference(prefix, name))
        std::abort();
    // Whatever it recognises, it must also recognise the name it writes for that number.
    if (number && number_of_copy(pattern, numbered_copy_name(prefix, *number)) != number)
        std::abort();
    return 0;
}
