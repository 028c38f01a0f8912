/*
 * Prepares a file's preview in a worker thread and hands it to the window. setFile supplies the
 * file before the thread starts; run then brackets makePreview with the busy flag. makePreview
 * clears previewReady first and sets it last, so an early return in between leaves nothing marked
 * as ready.
 */
#include "ui/RVPreviewThread.h"

#include <vector>

#include <QImage>
#include <QMutexLocker>

#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/core/RVPreview.h"
#include "ui/RVPreviewWindow.h"

RVPreviewThread::RVPreviewThread(QObject *parent)
    : QThread(parent), file(nullptr), window(nullptr), preview(new RVPreview), busy(false)
{
}

RVPreviewThread::~RVPreviewThread()
{
    // run uses preview, so the thread must have ended before it is deleted.
    wait();
    delete preview;
}

void RVPreviewThread::setFile(RVFileDescriptor *newFile, const RVDirTreeList &trees)
{
    file = newFile;
    // The trees stay held after the run too, until the next setFile or the destructor.
    mTrees = trees;
}

void RVPreviewThread::run()
{
    busy = true;
    makePreview();
    busy = false;
}

static bool isPictureExtension(const QString &ext)
{
    static const char *const kPictures[] = {"BMP", "JPG", "PNG", "TIF", "TIFF", "GIF", "JPEG"};
    for (const char *picture : kPictures)
        if (ext == QLatin1String(picture))
            return true;
    return false;
}

void RVPreviewThread::makePreview()
{
    if (window == nullptr)
        return;
    {
        QMutexLocker lock(&window->mutex);
        window->previewReady = false;
    }
    if (file == nullptr || file->IsDirectory || file->GetSize() > kMaxPreviewFileSize)
        return;
    const QString ext = QString::fromStdString(file->GetExtension()).toUpper();
    if (isPictureExtension(ext)) {
        const int64_t size = static_cast<int64_t>(file->GetSize());
        std::vector<char> buffer(static_cast<size_t>(size));
        // An empty file skips the read and gets no preview. A short read is still decoded, with
        // only the bytes actually read passed on.
        const int got = size > 0 ? file->ReadData(buffer.data(), 0, size) : 0;
        if (got <= 0)
            return;
        QImage picture;
        if (!picture.loadFromData(reinterpret_cast<const uchar *>(buffer.data()), got,
                                  ext.toLower().toLatin1().constData()))
            return;
        {
            // This lock must end with its block, since the same mutex is taken again below.
            QMutexLocker lock(&window->mutex);
            window->previewWidget->setPicture(picture);
            window->pendingText.clear();
        }
        QMutexLocker lock(&window->mutex);
        window->previewReady = true;
        return;
    }
    std::string text;
    if (preview->GeneratePreviewString(*file, kMaxPreviewCount, text) != RV_PREVIEW_STRING_MADE)
        return;
    // The explicit length keeps a zero byte in the text from cutting it short.
    const QString converted = QString::fromLocal8Bit(text.data(), static_cast<int>(text.size()));
    {
        QMutexLocker lock(&window->mutex);
        window->pendingText = converted;
    }
    QMutexLocker lock(&window->mutex);
    window->previewReady = true;
}
