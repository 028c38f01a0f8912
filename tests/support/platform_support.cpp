/*
 * Gives tests scratch folders, shell commands, file contents, fake sysfs trees, loop devices,
 * sockets and a view of the process's open descriptors. What changes the process or the system
 * sits in objects whose destructors undo it, so scopes must end in reverse order of their start.
 * Most helpers report failure by an empty or negative value instead of stopping the test. Shell
 * work goes through run, which gives an exit code, or capture, which gives the output.
 */
#include "tests/support/platform_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/rv_platform.h"

namespace rvtest {

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    const std::string templ = std::string(base != nullptr && *base ? base : "/tmp") + "/rvtest.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        perror("mkdtemp");
        // A test without its scratch folder cannot go on, and an empty mPath would make later
        // paths start at the root.
        abort();
    }
    mPath = buf.data();
}

TempDir::~TempDir()
{
    run("rm -rf '" + mPath + "'");
}

bool have_tool(const std::string &name)
{
    return run("command -v " + name + " >/dev/null 2>&1") == 0;
}

int run(const std::string &command)
{
    // The parentheses make the redirection cover a whole chain such as "a && b", not just its last
    // command.
    std::string quiet = "(" + command + ") >/dev/null 2>&1";
    int status = system(quiet.c_str());
    if (status == -1)
        return -1;
    return WEXITSTATUS(status);
}

// In one read of the size the file has (byte by byte, an image of some
// hundred MiB takes minutes in the sanitizer build), then in blocks for what
// may follow, as from a file without a size.
std::vector<uint8_t> read_file(const std::string &path)
{
    std::vector<uint8_t> bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    struct stat st;
    // Files under /proc report size 0, so they skip the sized read and are read by the block loop
    // alone.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        bytes.resize(static_cast<size_t>(st.st_size));
    size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t got = read(fd, bytes.data() + have, bytes.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        have += static_cast<size_t>(got);
    }
    // This is taken before the resize, which would make the two sizes equal. A sized read that
    // stopped early, by an error or because the file shrank, returns what it has and skips the
    // block loop.
    const bool whole = have == bytes.size();
    bytes.resize(have);
    if (whole) {
        uint8_t block[65536];
        for (;;) {
            const ssize_t got = read(fd, block, sizeof block);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            bytes.insert(bytes.end(), block, block + got);
        }
    }
    close(fd);
    return bytes;
}

void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), data.size());
}

// The same size and seed give the same bytes, and a shorter size gives the start of a longer one.
// Each step is a xorshift whose low byte is kept. Seed 0 starts at x = 1: the first shift gives
// 0x2001, the second changes nothing, the third gives 0x42021, so the first byte is 0x21.
std::vector<uint8_t> pattern_bytes(size_t size, uint32_t seed)
{
    std::vector<uint8_t> out(size);
    // The + 1 keeps seed 0 from starting at zero, a state that xorshift never leaves.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x);
    }
    return out;
}

std::string sha256_of(const std::string &path)
{
    std::string cmd = "sha256sum '" + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    char buf[128] = {0};
    if (fgets(buf, sizeof buf, p) == nullptr)
        buf[0] = '\0';
    pclose(p);
    std::string s(buf);
    // sha256sum prints the digest, then spaces and the path. Only the text before the first space
    // is used, so it does not matter if a long path is cut off by the buffer. If the command
    // prints nothing, the result is empty.
    return s.substr(0, s.find(' '));
}

ScopedEnv::ScopedEnv(const std::string &name, const char *value) : mName(name)
{
    const char *old = getenv(name.c_str());
    // mHad tells a variable that was unset from one that was set to an empty string, so that each
    // is put back as it was.
    mHad = old != nullptr;
    // The text is copied because the pointer from getenv may not survive the setenv below.
    if (mHad)
        mOld = old;
    if (value != nullptr)
        setenv(name.c_str(), value, 1);
    else
        unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv()
{
    if (mHad)
        setenv(mName.c_str(), mOld.c_str(), 1);
    else
        unsetenv(mName.c_str());
}

ScopedPlatformRoots::ScopedPlatformRoots(const std::string &sysfs_root,
                                         const std::string &mounts_file,
                                         const std::string &mountinfo_file)
{
    rv_platform_set_sysfs_root(sysfs_root.empty() ? nullptr : sysfs_root.c_str());
    rv_platform_set_mounts_file(mounts_file.empty() ? nullptr : mounts_file.c_str());
    rv_platform_set_mountinfo_file(mountinfo_file.empty() ? nullptr : mountinfo_file.c_str());
}

// The roots go back to null, not to earlier values, so the end of an inner scope also ends the
// overrides of an outer one.
ScopedPlatformRoots::~ScopedPlatformRoots()
{
    rv_platform_set_sysfs_root(nullptr);
    rv_platform_set_mounts_file(nullptr);
    rv_platform_set_mountinfo_file(nullptr);
}

static void write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// For "sda1" with 2048 sectors this writes "2048" and a newline to block/sda1/size under root.
void fake_block_entry(const std::string &root, const std::string &name, unsigned long long sectors,
                      bool partition)
{
    const std::string dir = root + "/block/" + name;
    run("mkdir -p '" + dir + "'");
    write_text(dir + "/size", std::to_string(sectors) + "\n");
    if (partition)
        write_text(dir + "/partition", "1\n");
}

// For major 8 and minor 0 the link dev/block/8:0 leads to the folder under devices. Its target is
// built from root as given, so root has to be absolute: a relative target would be resolved from
// dev/block.
void fake_device_ids(const std::string &root, const std::string &dir, unsigned int major,
                     unsigned int minor, const char *vendor, const char *model)
{
    const std::string device = root + "/devices/" + dir;
    run("mkdir -p '" + device + "/device' '" + root + "/dev/block'");
    // A null vendor or model means that the file must be absent, so one left by an earlier call is
    // removed.
    if (vendor != nullptr)
        write_text(device + "/device/vendor", vendor);
    else
        unlink((device + "/device/vendor").c_str());
    if (model != nullptr)
        write_text(device + "/device/model", model);
    else
        unlink((device + "/device/model").c_str());
    const std::string link =
        root + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    // symlink fails when the name exists, so an old link goes first.
    unlink(link.c_str());
    if (symlink(device.c_str(), link.c_str()) != 0)
        perror("symlink");
}

std::string capture(const std::string &command)
{
    std::string out;
    FILE *p = popen(("(" + command + ") 2>/dev/null").c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    pclose(p);
    // Trailing newlines are dropped, as the shell does in command substitution. The exit status is
    // not reported.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Each early return leaves mPath empty and a text in mReason; the destructor detaches only when
// mPath is set.
LoopDevice::LoopDevice(const std::string &image, unsigned int sector_size)
{
    if (geteuid() != 0) {
        mReason = "loop devices need root";
        return;
    }
    if (!have_tool("losetup")) {
        mReason = "losetup is not installed";
        return;
    }
    std::string path = capture("losetup -f --show --sector-size " + std::to_string(sector_size) +
                               " '" + image + "'");
    struct stat st;
    // rfind with position 0 tests for a prefix. It rejects the empty output of a failed losetup
    // before stat is tried.
    if (path.rfind("/dev/", 0) != 0 || stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        mReason = "no loop device could be attached";
        return;
    }
    mPath = path;
}

LoopDevice::~LoopDevice()
{
    if (!mPath.empty())
        run("losetup -d '" + mPath + "'");
}

unsigned int LoopDevice::dev_major() const
{
    struct stat st;
    // Without an attached device mPath is empty, stat fails and the result is 0.
    return stat(mPath.c_str(), &st) == 0 ? major(st.st_rdev) : 0;
}

unsigned int LoopDevice::dev_minor() const
{
    struct stat st;
    return stat(mPath.c_str(), &st) == 0 ? minor(st.st_rdev) : 0;
}

std::set<int> open_fds()
{
    std::set<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    const int own = dirfd(dir);
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        // The listing includes the descriptor that opendir itself uses. It is left out because it
        // is closed before the set is returned.
        const int fd = atoi(e->d_name);
        if (fd != own)
            fds.insert(fd);
    }
    closedir(dir);
    return fds;
}

// Only numbers are compared, so a descriptor closed and opened again under a number in before is
// not reported.
std::set<int> new_fds(const std::set<int> &before)
{
    std::set<int> now = open_fds();
    std::set<int> fresh;
    for (int fd : now)
        if (!before.count(fd))
            fresh.insert(fd);
    return fresh;
}

std::string fd_target(int fd)
{
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0)
        return "";
    buf[n] = '\0';
    return buf;
}

int fd_access_mode(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    // O_RDONLY is 0 on Linux, so failure has to be -1 to stay distinct from it.
    return flags < 0 ? -1 : (flags & O_ACCMODE);
}

UnixSocket::UnixSocket(const std::string &path) : mFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    // A socket's path has to fit sun_path (108 bytes); a scratch folder under
    // a long $TMPDIR may not, so the socket is bound through the folder's
    // descriptor.
    const size_t slash = path.rfind('/');
    // "/s" gives the folder "/", "/tmp/s" gives "/tmp", and a bare name gives the current folder.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const std::string bound =
        "/proc/self/fd/" + std::to_string(dir) + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The strict comparison leaves room for the terminator. With a one-digit descriptor the prefix
    // takes 16 characters, so the name may have up to 91.
    const bool fits = dir >= 0 && bound.size() < sizeof address.sun_path;
    if (fits)
        memcpy(address.sun_path, bound.c_str(), bound.size() + 1);
    if (mFd >= 0 && (!fits || bind(mFd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
                     listen(mFd, 1) != 0)) {
        close(mFd);
        mFd = -1;
    }
    // The folder's descriptor is needed only while bind looks up the path.
    if (dir >= 0)
        close(dir);
}

UnixSocket::~UnixSocket()
{
    if (mFd >= 0)
        close(mFd);
}

} // namespace rvtest
