// Makes the preview of one found file away from the GUI thread: a picture
// decoded from the file's bytes, or the data model's text preview. The
// result goes to the preview window under its mutex.
#ifndef RV_PREVIEW_THREAD_H
#define RV_PREVIEW_THREAD_H

#include <atomic>
#include <cstdint>

#include <QThread>

#include "librv_src/librv/core/RVDirTree.h"

class RVFileDescriptor;
class RVPreview;
class RVPreviewWindow;

// Files above this size are not previewed.
const uint64_t kMaxPreviewFileSize = 104857600;

class RVPreviewThread : public QThread
{
    Q_OBJECT

public:
    explicit RVPreviewThread(QObject *parent = nullptr);
    // Waits for a running preview.
    ~RVPreviewThread() override;

    // Set by the GUI thread while the thread does not run. trees keeps the
    // result trees that own file alive while the thread reads it, whatever
    // happens to the result list meanwhile.
    void setFile(RVFileDescriptor *newFile, const RVDirTreeList &trees);

    RVFileDescriptor *file;
    RVPreviewWindow *window;
    RVPreview *preview;
    std::atomic<bool> busy;

protected:
    void run() override;

private:
    void makePreview();
    RVDirTreeList mTrees;
};

#endif
