#include "privilege.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>

#include <cstdint>
#include <unistd.h>

// Whether the run has root's power, from its uid and capabilities now.
static bool root_power_now()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    // Root owns root's files, and reaches them as their owner with no
    // capability at all.
    if (::geteuid() == 0)
        return true;
    if (::syscall(SYS_capget, &header, sets) != 0)
        return false;
    constexpr std::uint32_t power = 1u << CAP_DAC_OVERRIDE | 1u << CAP_DAC_READ_SEARCH | 1u << CAP_FOWNER;
    return (sets[0].effective & power) != 0;
}

bool has_root_power()
{
    // The capabilities stay as they are for the whole run.
    static const bool powerful = root_power_now();
    return powerful;
}

bool may_follow_link_of(uid_t owner)
{
    return !has_root_power() || owner == 0 || owner == ::getuid();
}
