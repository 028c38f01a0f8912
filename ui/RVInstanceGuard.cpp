/*
 * Turns the platform lock's three outcomes into a yes or no for starting, and keeps the descriptor
 * of a lock it took in heldLock until it is released.
 */
#include "ui/RVInstanceGuard.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/rv_platform.h"
#include "ui/RVAppStatus.h"

// The descriptor that holds the lock, -1 when none is held.
static int heldLock = -1;

bool isFirstInstance(const QString &name)
{
    const QByteArray lockName = (name.isEmpty() ? RVApplicationName : name).toLocal8Bit();
    int fd = -1;
    const int result = rv_platform_instance_lock(lockName.constData(), &fd);
    if (result < 0) {
        std::fprintf(stderr, "single-instance lock unavailable (%s); starting without it\n", std::strerror(errno));
        return true;
    }
    if (result == 1) {
        // A second successful call would otherwise lose the earlier descriptor and leave its lock
        // held.
        releaseInstanceLock();
        heldLock = fd;
    }
    return result == 1;
}

void releaseInstanceLock()
{
    if (heldLock < 0)
        return;
    rv_platform_instance_unlock(heldLock);
    heldLock = -1;
}
