// Preloaded into the tool to fail C library calls that no setup can make fail:
//   ROTCOPY_FAIL_VASPRINTF=1        vasprintf reports an allocation failure
//   ROTCOPY_FAIL_READDIR_AFTER=N    the directory listing fails with EIO after N entries
//   ROTCOPY_FAIL_FLOCK=E            flock fails with errno E, as on a filesystem without locks
#include <dirent.h>
#include <dlfcn.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

static long env_number(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::atol(value) : -1;
}

extern "C" int vasprintf(char** buffer, const char* format, va_list args)
{
    using real_t = int (*)(char**, const char*, va_list);
    static const real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "vasprintf"));
    if (env_number("ROTCOPY_FAIL_VASPRINTF") == 1) {
        errno = ENOMEM;
        return -1;
    }
    return real(buffer, format, args);
}

static dirent64* failing_readdir(DIR* dir, const char* real_name)
{
    using real_t = dirent64* (*)(DIR*);
    const real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, real_name));
    static long entries_read = 0;
    const long limit = env_number("ROTCOPY_FAIL_READDIR_AFTER");
    if (limit >= 0 && entries_read++ >= limit) {
        errno = EIO;
        return nullptr;
    }
    return real(dir);
}

extern "C" dirent64* readdir64(DIR* dir) { return failing_readdir(dir, "readdir64"); }

extern "C" int flock(int fd, int operation)
{
    using real_t = int (*)(int, int);
    static const real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "flock"));
    const long error = env_number("ROTCOPY_FAIL_FLOCK");
    if (error > 0) {
        errno = static_cast<int>(error);
        return -1;
    }
    return real(fd, operation);
}
