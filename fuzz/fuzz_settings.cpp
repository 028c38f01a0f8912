// The settings file: the input read as the INI file of the install, then
// the update server's address taken from it.
#include <cstdint>
#include <cstdio>
#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "ui/RVSettings.h"
#include "ui/RVUpdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (64u << 10))
        return 0;
    char path[] = "/tmp/rvfuzz-settings-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        unlink(path);
        return 0;
    }
    close(fd);
    appSettings() = RVSettings();
    loadSettings(QString::fromLocal8Bit(path));
    RVUpdate::versionFileUrl();
    if (appSettings().updateMaxBytes <= 0)
        abort();
    unlink(path);
    appSettings() = RVSettings();
    return 0;
}
