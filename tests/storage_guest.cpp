// What the emulated machine's busybox cannot do for the storage cases: the
// inode flags, fscrypt's keys and policies, and f2fs's count of compressed
// blocks.
//
//   storage_guest flags PATH                prints the inode flags, in hex
//   storage_guest set PATH casefold|compress
//                                           adds FS_CASEFOLD_FL or FS_COMPR_FL
//   storage_guest add_key MOUNT             adds a fixed 64-byte key (v2); prints its identifier
//   storage_guest policy DIR IDENTIFIER     a v2 policy on the empty DIR, AES-256-XTS
//                                           and AES-256-CTS, under that key
//   storage_guest remove_key MOUNT IDENTIFIER
//                                           removes the key: its directories lock
//   storage_guest key_byte MOUNT N          the same with every byte of the key N: another key
//   storage_guest compressed_blocks PATH    f2fs's count of PATH's compressed blocks
//
// Each failure prints its reason and exits 1.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/fscrypt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// f2fs's own ioctl, as linux/f2fs.h of newer kernels defines it.
constexpr unsigned long f2fs_get_compress_blocks = _IOR(0xf5, 17, std::uint64_t);

int fail(const char* what, const char* path)
{
    std::fprintf(stderr, "storage_guest: %s %s: %s\n", what, path, std::strerror(errno));
    return 1;
}

int open_path(const char* path)
{
    return ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

std::string hex(const unsigned char* bytes, std::size_t size)
{
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// A key identifier in hex; false, with the reason printed, for any other text.
bool from_hex(const char* text, unsigned char* bytes, std::size_t size)
{
    if (std::strlen(text) != 2 * size) {
        std::fprintf(stderr, "storage_guest: not a key identifier: %s\n", text);
        return false;
    }
    for (std::size_t i = 0; i < size; ++i) {
        char two[3] = {text[2 * i], text[2 * i + 1], '\0'};
        bytes[i] = static_cast<unsigned char>(std::strtoul(two, nullptr, 16));
    }
    return true;
}

int add_key(const char* mount, unsigned char fill)
{
    const int fd = open_path(mount);
    if (fd < 0)
        return fail("open", mount);
    constexpr std::size_t key_size = 64;
    alignas(fscrypt_add_key_arg) unsigned char buffer[sizeof(fscrypt_add_key_arg) + key_size] = {};
    auto* arg = reinterpret_cast<fscrypt_add_key_arg*>(buffer);
    arg->key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    arg->raw_size = key_size;
    std::memset(arg->raw, fill, key_size);
    if (::ioctl(fd, FS_IOC_ADD_ENCRYPTION_KEY, arg) != 0)
        return fail("FS_IOC_ADD_ENCRYPTION_KEY", mount);
    std::printf("%s\n", hex(arg->key_spec.u.identifier, FSCRYPT_KEY_IDENTIFIER_SIZE).c_str());
    return 0;
}

int set_policy(const char* dir, const char* identifier)
{
    fscrypt_policy_v2 policy{};
    policy.version = FSCRYPT_POLICY_V2;
    policy.contents_encryption_mode = FSCRYPT_MODE_AES_256_XTS;
    policy.filenames_encryption_mode = FSCRYPT_MODE_AES_256_CTS;
    policy.flags = FSCRYPT_POLICY_FLAGS_PAD_32;
    if (!from_hex(identifier, policy.master_key_identifier, FSCRYPT_KEY_IDENTIFIER_SIZE))
        return 1;
    const int fd = open_path(dir);
    if (fd < 0)
        return fail("open", dir);
    if (::ioctl(fd, FS_IOC_SET_ENCRYPTION_POLICY, &policy) != 0)
        return fail("FS_IOC_SET_ENCRYPTION_POLICY", dir);
    return 0;
}

int remove_key(const char* mount, const char* identifier)
{
    fscrypt_remove_key_arg arg{};
    arg.key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    if (!from_hex(identifier, arg.key_spec.u.identifier, FSCRYPT_KEY_IDENTIFIER_SIZE))
        return 1;
    const int fd = open_path(mount);
    if (fd < 0)
        return fail("open", mount);
    if (::ioctl(fd, FS_IOC_REMOVE_ENCRYPTION_KEY, &arg) != 0)
        return fail("FS_IOC_REMOVE_ENCRYPTION_KEY", mount);
    return 0;
}

int flags(const char* path)
{
    const int fd = open_path(path);
    int value = 0;
    if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &value) != 0)
        return fail("FS_IOC_GETFLAGS", path);
    std::printf("%x\n", static_cast<unsigned>(value));
    return 0;
}

int set_flag(const char* path, const char* which)
{
    const int flag = std::strcmp(which, "casefold") == 0   ? FS_CASEFOLD_FL
                     : std::strcmp(which, "compress") == 0 ? FS_COMPR_FL
                                                           : 0;
    if (flag == 0) {
        std::fprintf(stderr, "storage_guest: no such flag: %s\n", which);
        return 1;
    }
    const int fd = open_path(path);
    int value = 0;
    if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &value) != 0)
        return fail("FS_IOC_GETFLAGS", path);
    value |= flag;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &value) != 0)
        return fail("FS_IOC_SETFLAGS", path);
    return 0;
}

int compressed_blocks(const char* path)
{
    const int fd = open_path(path);
    std::uint64_t blocks = 0;
    if (fd < 0 || ::ioctl(fd, f2fs_get_compress_blocks, &blocks) != 0)
        return fail("F2FS_IOC_GET_COMPRESS_BLOCKS", path);
    std::printf("%llu\n", static_cast<unsigned long long>(blocks));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "flags" && argc == 3)
        return flags(argv[2]);
    if (command == "set" && argc == 4)
        return set_flag(argv[2], argv[3]);
    if (command == "add_key" && argc == 3)
        return add_key(argv[2], 0x5a);
    if (command == "key_byte" && argc == 4)
        return add_key(argv[2], static_cast<unsigned char>(std::strtoul(argv[3], nullptr, 0)));
    if (command == "policy" && argc == 4)
        return set_policy(argv[2], argv[3]);
    if (command == "remove_key" && argc == 4)
        return remove_key(argv[2], argv[3]);
    if (command == "compressed_blocks" && argc == 3)
        return compressed_blocks(argv[2]);
    std::fprintf(stderr, "usage: storage_guest flags|set|add_key|key_byte|policy|remove_key|compressed_blocks ...\n");
    return 2;
}
