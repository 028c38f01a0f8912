// The preview thread and panel on Qt's offscreen platform: which files give
// a picture, a text or nothing, the size limit, and the picture drawn scaled
// to fit and centred.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QMutexLocker>

#include <string>
#include <vector>

#include "tests/support/model_support.h"
#include "tests/support/qt_support.h"
#include "ui/RVPreviewThread.h"
#include "ui/RVPreviewWindow.h"

namespace {

// The image is written into memory through a QBuffer over the byte array, and format names the Qt
// image writer to use, "PNG" or "JPG" here.
std::vector<uint8_t> encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// One flat colour keeps its exact value when scaled, so the widget test can find the picture again
// by comparing pixels with pure red.
QImage redPicture(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::red);
    return image;
}

// The thread keeps a pointer to the window, so the window is declared first: members are destroyed
// in reverse order and the window outlives the thread.
struct Preview {
    RVPreviewWindow window;
    RVPreviewThread thread;
    Preview() { thread.window = &window; }
    // Runs the thread on file; previewReady afterwards.
    bool run(RVFileDescriptor *file)
    {
        // The file has to be set before the thread starts, because the thread works on what it
        // finds then. The tree list stays empty.
        thread.setFile(file, RVDirTreeList());
        thread.start();
        // A thread still running after 60 seconds is reported as a failure but does not end the
        // test, so the flag is read under the mutex in either case.
        EXPECT_TRUE(thread.wait(60000));
        QMutexLocker lock(&window.mutex);
        return window.previewReady;
    }
    QString pending()
    {
        // The returned copy is made before the lock is released, so the caller can use it without
        // holding the mutex.
        QMutexLocker lock(&window.mutex);
        return window.pendingText;
    }
};

// A file of the given name whose bytes lie at the start of disk.
RVFileDescriptor fileOn(RVDisk *disk, const std::string &name, int64_t size)
{
    RVFileDescriptor file;
    file.ID = 5;
    file.ParentID = 0;
    file.IsDirectory = false;
    file.Name = name;
    // One block from offset 0 makes the file's size equal to the given size.
    file.AddDataBlock(0, size, disk);
    return file;
}

} // namespace

TEST(PreviewThread, PicturesByExtensionTextAndNothing)
{
    rvtest::testApp();
    const std::vector<uint8_t> png = encoded(redPicture(40, 20), "PNG");
    const std::vector<uint8_t> jpg = encoded(redPicture(40, 20), "JPG");
    const std::string text = "hello preview text\n";
    // The first 20 bytes keep the JPEG signature and the rest becomes zero, so the file still
    // begins like a picture but cannot be decoded. It must give neither a picture nor its bytes as
    // text.
    std::vector<uint8_t> damaged = jpg;
    for (size_t i = 20; i < damaged.size(); i++)
        damaged[i] = 0;
    // Ready without a picture means a text result. The webp case holds valid PNG bytes and still
    // gives nothing, so the name's extension decides and not the content; "photo.JPG" shows that
    // upper case counts too.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        bool ready;
        bool picture;
    } cases[] = {
        {"photo.png", png, true, true},
        {"photo.JPG", jpg, true, true},
        {"photo.jpeg", jpg, true, true},
        {"photo.webp", png, false, false},
        {"broken.jpg", damaged, false, false},
        {"notes.txt", std::vector<uint8_t>(text.begin(), text.end()), true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The disk is declared before the Preview and so outlives the thread that reads from it. A
        // new Preview for each case keeps one result from showing up in the next.
        rvtest::MemoryDisk disk(c.bytes);
        RVFileDescriptor file = fileOn(disk.disk(), c.name, static_cast<int64_t>(c.bytes.size()));
        Preview p;
        EXPECT_EQ(p.run(&file), c.ready);
        EXPECT_EQ(p.window.previewWidget->hasPicture(), c.picture);
        if (c.ready && !c.picture) {
            EXPECT_TRUE(p.pending().contains("hello preview text")) << p.pending().toStdString();
        }
        if (c.picture) {
            EXPECT_TRUE(p.pending().isEmpty());
        }
    }
}

TEST(PreviewThread, FoldersNullAndFilesAboveTheLimitGiveNothing)
{
    rvtest::testApp();
    std::vector<uint8_t> bytes(512, 'a');
    rvtest::MemoryDisk disk(bytes);
    // One Preview serves all three runs: a finished QThread can be started again, and previewReady
    // must still be false after each.
    Preview p;
    EXPECT_FALSE(p.run(nullptr));
    RVFileDescriptor folder;
    folder.IsDirectory = true;
    EXPECT_FALSE(p.run(&folder));
    // The limit counts the blocks: one byte more than 100 MiB is refused
    // before anything is read.
    RVFileDescriptor large = fileOn(disk.disk(), "big.txt", 512);
    // The blocks add up to 512 + (limit - 511) = limit + 1 bytes. The second one starts at 1 MiB,
    // far beyond the 512 bytes of the disk, since only its length matters here.
    large.AddDataBlock(RVCommonDataBlock(1 << 20, kMaxPreviewFileSize - 512 + 1, disk.disk()));
    ASSERT_EQ(large.GetSize(), kMaxPreviewFileSize + 1);
    EXPECT_FALSE(p.run(&large));
}

TEST(PreviewThread, PictureThenTextShowsOnlyTheText)
{
    rvtest::testApp();
    const std::vector<uint8_t> png = encoded(redPicture(10, 10), "PNG");
    rvtest::MemoryDisk pictureDisk(png);
    const std::string text = "second file text\n";
    rvtest::MemoryDisk textDisk(std::vector<uint8_t>(text.begin(), text.end()));
    RVFileDescriptor picture = fileOn(pictureDisk.disk(), "a.png", static_cast<int64_t>(png.size()));
    RVFileDescriptor notes = fileOn(textDisk.disk(), "b.txt", static_cast<int64_t>(text.size()));
    // Both files go through the same window and thread, so anything left over from the run before
    // would show.
    Preview p;
    ASSERT_TRUE(p.run(&picture));
    ASSERT_TRUE(p.run(&notes));
    // What the result page does with a text result.
    p.window.previewWidget->showText(p.pending());
    EXPECT_FALSE(p.window.previewWidget->hasPicture());
    EXPECT_TRUE(p.window.previewWidget->text().contains("second file text"));
    // The test itself never hands the picture to the widget: this run alone has to bring it back
    // after the text and empty the pending text.
    ASSERT_TRUE(p.run(&picture));
    EXPECT_TRUE(p.pending().isEmpty()) << "a picture clears the earlier text";
    EXPECT_TRUE(p.window.previewWidget->hasPicture());
}

TEST(PreviewWidget, LargePictureScaledToFitAndCentred)
{
    rvtest::testApp();
    struct Case {
        int w, h;
        QRect expected; // where the red lands in the 300 x 170 widget
    } cases[] = {
        {600, 170, QRect(0, 42, 300, 85)},
        {40, 20, QRect(130, 75, 40, 20)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.w);
        RVPreviewWindow window;
        window.previewWidget->setStyleSheet(QString());
        window.previewWidget->setFixedSize(300, 170);
        window.previewWidget->setPicture(redPicture(c.w, c.h));
        QImage shot = rvtest::renderWidget(window.previewWidget);
        // Pixels of the shot can be compared with widget coordinates only while both have the same
        // size.
        ASSERT_EQ(shot.size(), QSize(300, 170));
        // Grows to the bounding box of the purely red pixels. Without one it stays a null
        // rectangle and the comparison fails.
        QRect red;
        for (int y = 0; y < shot.height(); y++)
            for (int x = 0; x < shot.width(); x++)
                if (shot.pixel(x, y) == qRgb(255, 0, 0))
                    red |= QRect(x, y, 1, 1);
        EXPECT_EQ(red, c.expected);
    }
}
