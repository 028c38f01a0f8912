// The version file's first line as the update check judges it, as bytes
// and as UTF-8 text.
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QString>

#include "ui/RVUpdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    // The check ends the file at its first zero byte.
    QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    const bool raw = RVUpdate::isNewerVersion(QString::fromLatin1(bytes));
    const bool text = RVUpdate::isNewerVersion(QString::fromUtf8(bytes));
    // Only plain ASCII digits and dots can be newer, and then the text
    // reading agrees (it may also take a version behind a byte-order mark,
    // which the check never gives it).
    if (raw) {
        for (char c : bytes)
            if (c != '.' && (c < '0' || c > '9'))
                abort();
    }
    if (raw && !text)
        abort();
    return 0;
}
