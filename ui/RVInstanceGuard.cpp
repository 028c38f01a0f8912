#include "ui/RVInstanceGuard.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/rv_platform.h"
#include "ui/RVAppStatus.h"

bool isFirstInstance(const QString &name)
{
    const QByteArray lockName = (name.isEmpty() ? RVApplicationName : name).toLocal8Bit();
    int fd = -1;
    const int result = rv_platform_instance_lock(lockName.constData(), &fd);
    if (result < 0) {
        std::fprintf(stderr, "single-instance lock unavailable (%s); starting without it\n", std::strerror(errno));
        return true;
    }
    return result == 1;
}
