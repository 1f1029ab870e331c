// What the emulated machine's busybox cannot do for the SELinux case: load a
// policy, label files by a file_contexts list, start a program in a domain, and
// leave a socket's file.
//
//   selinux_guest load POLICY               the whole policy in one write
//   selinux_guest label CONTEXTS PATH...    every entry under each PATH, not
//                                           following links, takes the context of
//                                           the last line of CONTEXTS that matches
//   selinux_guest run CONTEXT PROGRAM ARG...
//                                           runs PROGRAM in the domain of CONTEXT
//   selinux_guest socket PATH               binds a Unix socket at PATH, whose file
//                                           stays once it exits
//
// Each failure prints its reason and exits 1.
#include <fcntl.h>
#include <ftw.h>
#include <regex.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct context_rule {
    regex_t pattern;
    std::string context;
};

std::vector<context_rule> rules;
int failures = 0;

int fail(const char* what, const char* path)
{
    std::fprintf(stderr, "selinux_guest: %s %s: %s\n", what, path, std::strerror(errno));
    return 1;
}

// The kernel takes a policy only whole: a load split over several writes fails,
// and a machine with no policy loaded allows everything.
int load(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream policy;
    policy << in.rdbuf();
    if (!in)
        return fail("cannot read", path);
    const std::string bytes = policy.str();
    const int fd = open("/sys/fs/selinux/load", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("cannot open", "/sys/fs/selinux/load");
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written != static_cast<ssize_t>(bytes.size()))
        return fail("cannot load", path);
    if (close(fd) != 0)
        return fail("cannot load", path);
    std::printf("policy loaded: %zu bytes\n", bytes.size());
    return 0;
}

// Lines are "regex [file type] context"; the regex matches the whole path.
bool read_rules(const char* path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string regex, second, third;
        if (!(fields >> regex >> second) || regex[0] == '#')
            continue;
        fields >> third;
        context_rule rule;
        if (regcomp(&rule.pattern, ("^(" + regex + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
            std::fprintf(stderr, "selinux_guest: bad pattern %s\n", regex.c_str());
            return false;
        }
        rule.context = third.empty() ? second : third;
        rules.push_back(rule);
    }
    return !rules.empty();
}

int label_one(const char* path, const struct stat*, int, struct FTW*)
{
    const std::string* context = nullptr;
    for (const context_rule& rule : rules)
        if (regexec(&rule.pattern, path, 0, nullptr, 0) == 0)
            context = &rule.context;
    if (context && lsetxattr(path, "security.selinux", context->c_str(), context->size() + 1, 0) != 0)
        failures += fail("cannot label", path);
    return 0;
}

int label(const char* contexts, char** paths)
{
    if (!read_rules(contexts))
        return fail("no rules in", contexts);
    for (; *paths; ++paths)
        if (nftw(*paths, label_one, 16, FTW_PHYS) != 0)
            failures += fail("cannot walk", *paths);
    return failures ? 1 : 0;
}

// The domain of the next exec is asked for through /proc, as runcon does.
int run(const char* context, char** program)
{
    const int fd = open("/proc/self/attr/exec", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("cannot open", "/proc/self/attr/exec");
    if (write(fd, context, std::strlen(context)) < 0 || close(fd) != 0)
        return fail("cannot ask for", context);
    execv(program[0], program);
    return fail("cannot run", program[0]);
}

int make_socket(const char* path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return fail("cannot bind", path);
    }
    std::strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail("cannot bind", path);
    return close(fd) == 0 ? 0 : fail("cannot close", path);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "run") == 0)
        return run(argv[2], argv + 3);
    if (argc == 3 && std::strcmp(argv[1], "socket") == 0)
        return make_socket(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "load") == 0)
        return load(argv[2]);
    if (argc >= 4 && std::strcmp(argv[1], "label") == 0)
        return label(argv[2], argv + 3);
    std::fprintf(stderr, "usage: selinux_guest load POLICY | label CONTEXTS PATH... | run CONTEXT PROGRAM ARG... | "
                         "socket PATH\n");
    return 2;
}
