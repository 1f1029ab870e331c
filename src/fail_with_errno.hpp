#pragma once

#include <boost/system/error_code.hpp>

#include <cerrno>

// Puts `error` in `ec` and returns false: the last words of a step that failed.
inline bool fail_with(int error, boost::system::error_code& ec)
{
    ec.assign(error, boost::system::system_category());
    return false;
}

// The same with errno.
inline bool fail_with_errno(boost::system::error_code& ec)
{
    return fail_with(errno, ec);
}
