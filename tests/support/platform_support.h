// Helpers that need only the platform layer: scratch folders, files and
// external tools, environment and root overrides that restore themselves,
// fake sysfs trees, loop devices and open-descriptor checks.
#ifndef RV_PLATFORM_SUPPORT_H
#define RV_PLATFORM_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace rvtest {

// A fresh empty folder of its own under $TMPDIR (or /tmp), removed by the
// destructor. Short, so that texts holding its paths fit wherever the
// checkout lies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return mPath; }
    std::string file(const std::string &name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

bool have_tool(const std::string &name);
// Runs a shell command quietly; returns its exit status.
int run(const std::string &command);
std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &data);
std::vector<uint8_t> pattern_bytes(size_t size, uint32_t seed);
std::string sha256_of(const std::string &path);


// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const std::string &name, const char *value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string mName;
    bool mHad;
    std::string mOld;
};

// Points the platform layer at a fake sysfs root, mounts file and mountinfo
// file for one scope (empty text: keep the real one).
class ScopedPlatformRoots {
public:
    ScopedPlatformRoots(const std::string &sysfs_root, const std::string &mounts_file,
                        const std::string &mountinfo_file = "");
    ~ScopedPlatformRoots();
    ScopedPlatformRoots(const ScopedPlatformRoots &) = delete;
    ScopedPlatformRoots &operator=(const ScopedPlatformRoots &) = delete;
};

// <root>/block/<name>/size (512-byte units), with a "partition" file when asked.
void fake_block_entry(const std::string &root, const std::string &name, unsigned long long sectors,
                      bool partition = false);
// <root>/devices/<dir> with device/vendor and device/model (a null text
// leaves the file out) and the link <root>/dev/block/MAJ:MIN to it.
void fake_device_ids(const std::string &root, const std::string &dir, unsigned int major,
                     unsigned int minor, const char *vendor, const char *model);

// Output of a shell command, without the last line end.
std::string capture(const std::string &command);

// A loop device over an image file, detached by the destructor.
class LoopDevice {
public:
    LoopDevice(const std::string &image, unsigned int sector_size = 512);
    ~LoopDevice();
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;
    bool ok() const { return !mPath.empty(); }
    const std::string &path() const { return mPath; }
    const std::string &reason() const { return mReason; }
    unsigned int dev_major() const;
    unsigned int dev_minor() const;

private:
    std::string mPath;
    std::string mReason;
};

std::set<int> open_fds();
// fds open now that were not in before.
std::set<int> new_fds(const std::set<int> &before);
std::string fd_target(int fd);
// O_RDONLY, O_WRONLY or O_RDWR of an open descriptor.
int fd_access_mode(int fd);

// A listening Unix socket bound at path, closed by the destructor (its node
// stays, for the test's folder to remove).
class UnixSocket {
public:
    explicit UnixSocket(const std::string &path);
    ~UnixSocket();
    UnixSocket(const UnixSocket &) = delete;
    UnixSocket &operator=(const UnixSocket &) = delete;
    bool ok() const { return mFd >= 0; }

private:
    int mFd;
};

} // namespace rvtest

#endif
