/*
 * Asks for recorded failures by rising index until open_failure_get returns nonzero, decoding
 * paths in the local 8-bit encoding and reasons as UTF-8.
 */
#include "ui/RVUnreadableImages.h"

#include <QObject>
#include <QStringList>

#include "disklayer/image/open_failures.h"
#include "platform/rv_platform.h"

QString unreadableImagesText()
{
    QStringList lines;
    char path[RV_PLATFORM_PATH_MAX];
    char reason[256];
    for (size_t i = 0; open_failure_get(i, path, sizeof path, reason, sizeof reason) == 0; i++)
        lines << QObject::tr("无法读取映像 %1：%2")
                     .arg(QString::fromLocal8Bit(path).toHtmlEscaped(), QString::fromUtf8(reason).toHtmlEscaped());
    return lines.join("<br>");
}
