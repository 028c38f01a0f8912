// The embedded pictures and translation: paths, formats, sizes, storage,
// registration, and the Chinese texts of the standard dialog buttons.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QResource>
#include <QTranslator>

#include "tests/support/qt_support.h"

// The resource compiler's named registration of the bundle.
int qInitResources_rv_resources();
// Both declarations stay at global scope: inside the unnamed namespace below they would name other
// functions, and the calls would not link.
int qCleanupResources_rv_resources();

namespace {

// One expected picture. format is the name QImageReader reports, and sprite marks a strip of four
// frames side by side, which the frame test cuts apart.
struct Picture {
    const char *name;
    const char *format;
    int width;
    int height;
    bool sprite;
};

// The bundle test compares this table with the image directory both ways, so a picture added,
// removed or renamed in the bundle needs the same change here, and a row given twice fails.
const Picture kPictures[] = {
    {"background.jpg", "jpeg", 665, 497, false},
    {"drbackground.jpg", "jpeg", 417, 283, false},
    {"drbutton.png", "png", 532, 31, true},
    {"logo.png", "png", 82, 82, false},
    {"title.png", "png", 240, 72, false},
    {"learn.png", "png", 440, 40, true},
    {"rate.png", "png", 440, 40, true},
    {"max.png", "png", 96, 16, true},
    {"min.png", "png", 92, 16, true},
    {"exit.png", "png", 112, 16, true},
    {"qq.png", "png", 380, 29, true},
    {"delete.png", "png", 556, 109, true},
    {"format.png", "png", 556, 109, true},
    {"uphone.png", "png", 556, 109, true},
    {"recybin.png", "png", 556, 109, true},
    {"part.png", "png", 556, 109, true},
    {"deep.png", "png", 556, 109, true},
    {"next.png", "png", 391, 33, true},
    {"pre.png", "png", 391, 33, true},
    {"stop.png", "png", 392, 33, true},
    {"search.png", "png", 140, 21, true},
    {"path.png", "png", 248, 26, true},
    {"harddisk.png", "png", 64, 64, false},
};

QString picturePath(const char *name)
{
    return QStringLiteral(":/images/") + QLatin1String(name);
}

class ResourcesTest : public ::testing::Test {
protected:
    // QPixmap and the dialogs built below need the application object to exist first.
    void SetUp() override { rvtest::testApp(); }
};

TEST_F(ResourcesTest, EveryPictureLoadsInItsFormatAtItsSize)
{
    for (const Picture &p : kPictures) {
        SCOPED_TRACE(p.name);
        QImageReader reader(picturePath(p.name));
        // Asked before read(), while the device still stands at the start of the picture.
        EXPECT_EQ(reader.format(), QByteArray(p.format));
        const QImage image = reader.read();
        // A picture that cannot be decoded ends the whole test here, so the rows after it go
        // unchecked; a wrong format or size lets the loop go on.
        ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
        EXPECT_EQ(image.size(), QSize(p.width, p.height));
    }
}

TEST_F(ResourcesTest, TheBundleHoldsExactlyTheTranslationAndTheListedPictures)
{
    QStringList expected;
    for (const Picture &p : kPictures)
        expected << QLatin1String(p.name);
    // Both lists are sorted because the table is in no particular order.
    expected.sort();
    // AllEntries takes in directories too, so a folder added under images would also fail the
    // comparison.
    QStringList found = QDir(":/images").entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    found.sort();
    EXPECT_EQ(found, expected);
    // Files only, since the root also holds the images directory.
    EXPECT_EQ(QDir(":/").entryList(QDir::Files), QStringList{"qt_zh_CN.qm"});
}

TEST_F(ResourcesTest, PicturesTheWidgetsNameButTheBundleLacksLoadEmpty)
{
    const char *const absent[] = {
        ":/images/log.png",
        ":/images/help.png",
        ":/images/boxbk.png",
        ":/images/messagebox/okbutton.png",
        ":/images/messagebox/cancelbutton.png",
        ":/images/messagebox//success.png",
        ":/images/messagebox//warning.png",
    };
    for (const char *path : absent) {
        SCOPED_TRACE(path);
        // A null pixmap alone could also mean a file that exists but does not decode.
        EXPECT_FALSE(QFile::exists(path));
        EXPECT_TRUE(QPixmap(path).isNull());
    }
}

TEST_F(ResourcesTest, OnlyTheBackgroundIsStoredCompressedInFormatOne)
{
    QStringList paths{":/qt_zh_CN.qm"};
    for (const Picture &p : kPictures)
        paths << picturePath(p.name);
    for (const QString &path : paths) {
        SCOPED_TRACE(path.toStdString());
        const QResource resource(path);
        // A path that is not in the bundle would report no compression and no modification time,
        // and so pass most of the checks below.
        ASSERT_TRUE(resource.isValid());
        const bool background = path == ":/images/background.jpg";
        EXPECT_EQ(resource.compressionAlgorithm(),
                  background ? QResource::ZlibCompression : QResource::NoCompression);
        // Only format 2 and later record modification times.
        EXPECT_FALSE(resource.lastModified().isValid());
    }
    // QFile unpacks the zlib data as it reads, so readAll() gives the bytes of the JPEG itself.
    QFile stored(":/images/background.jpg");
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_FALSE(QImage::fromData(stored.readAll(), "JPG").isNull());
}

TEST_F(ResourcesTest, SpritesHoldFourDifferentFramesAtTheIntegerCut)
{
    for (const Picture &p : kPictures) {
        if (!p.sprite)
            continue;
        SCOPED_TRACE(p.name);
        const QImage sprite(picturePath(p.name));
        const int w = sprite.width();
        // Frame i starts at i * w / 4 and is w / 4 wide, both rounded down. For w = 391 the width
        // is 97 and the starts are 0, 97, 195 and 293, which leaves columns 194, 292 and 390 in no
        // frame.
        std::vector<QImage> frames;
        for (int i = 0; i < 4; ++i)
            frames.push_back(sprite.copy(i * w / 4, 0, w / 4, sprite.height()));
        // Each pair is compared once. A picture that failed to load gives four null frames, which
        // are equal, so it fails here as well.
        for (int i = 0; i < 4; ++i) {
            for (int j = i + 1; j < 4; ++j)
                EXPECT_NE(frames[i], frames[j]) << "frames " << i << " and " << j;
        }
        // Columns the cut leaves out of every frame stay clear.
        for (int x = 0; x < w; ++x) {
            // The same rounding as the cut above; the two must change together.
            bool inFrame = false;
            for (int i = 0; i < 4; ++i)
                inFrame = inFrame || (x >= i * w / 4 && x < i * w / 4 + w / 4);
            // A column inside a frame skips this loop. Where the width divides by four no pixel is
            // looked at, so only next.png and pre.png, 391 wide, are really tested.
            for (int y = 0; !inFrame && y < sprite.height(); ++y)
                ASSERT_EQ(qAlpha(sprite.pixel(x, y)), 0) << "x " << x << " y " << y;
        }
    }
}

TEST_F(ResourcesTest, TheRegistrationFunctionsRemoveAndRestoreTheBundle)
{
    // Without this check a bundle that was never registered would pass the two checks after the
    // cleanup.
    ASSERT_TRUE(QFile::exists(":/qt_zh_CN.qm"));
    // The registration is shared by the whole process. The checks up to the restoring call are
    // EXPECT, not ASSERT, so that a failure cannot return early and leave later tests without the
    // bundle.
    qCleanupResources_rv_resources();
    EXPECT_FALSE(QFile::exists(":/qt_zh_CN.qm"));
    EXPECT_TRUE(QPixmap(":/images/max.png").isNull());
    qInitResources_rv_resources();
    EXPECT_TRUE(QFile::exists(":/qt_zh_CN.qm"));
    EXPECT_FALSE(QPixmap(":/images/max.png").isNull());
}

TEST_F(ResourcesTest, TheTranslationHoldsEveryMessage)
{
    QTranslator translator;
    // The translator is not installed; the test asks it directly, so no other translator can
    // supply a text.
    ASSERT_TRUE(translator.load(":/qt_zh_CN.qm"));
    struct Message {
        const char *context;
        const char *source;
        const char *translation;
    };
    const Message messages[] = {
        {"Dialog", "Cancel", "取消"},
        {"Dialog", "No", "否"},
        {"Dialog", "Yes", "是"},
        {"QDialogButtonBox", "&No", "否"},
        {"QDialogButtonBox", "&Yes", "是"},
        {"QMessageBox", "OK", "是"},
        {"QObject", "No", "否"},
        {"QObject", "Yes", "是"},
        {"QShortcut", "No", "否"},
        {"QShortcut", "Yes", "是"},
        {"QWidgetTextControl", "Copy &Link Location", "复制链接地址"},
        {"QPlatformTheme", "OK", "是"},
        {"QPlatformTheme", "&Yes", "是"},
        {"QPlatformTheme", "&No", "否"},
        {"QPlatformTheme", "Cancel", "取消"},
    };
    // Context and source must both match exactly: "No" and "&No" are separate entries. A pair that
    // is not found gives an empty string, which equals no translation in the table.
    for (const Message &m : messages) {
        SCOPED_TRACE(std::string(m.context) + " / " + m.source);
        EXPECT_EQ(translator.translate(m.context, m.source).toStdString(), m.translation);
    }
}

TEST_F(ResourcesTest, StandardButtonsReadChineseOnceTheTranslationIsInstalled)
{
    QTranslator translator;
    ASSERT_TRUE(translator.load(":/qt_zh_CN.qm"));
    // Installed before the boxes are built, so that their buttons look up their texts with it in
    // place.
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
    struct Case {
        QMessageBox::StandardButton button;
        const char *text;
    };
    const Case cases[] = {
        {QMessageBox::Ok, "是"},
        {QMessageBox::Yes, "是"},
        {QMessageBox::No, "否"},
        {QMessageBox::Cancel, "取消"},
    };
    QMessageBox box(QMessageBox::Question, QString(), "?",
                    QMessageBox::Ok | QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    QDialogButtonBox buttonBox(QDialogButtonBox::Ok | QDialogButtonBox::Yes | QDialogButtonBox::No |
                               QDialogButtonBox::Cancel);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_NE(box.button(c.button), nullptr);
        EXPECT_EQ(box.button(c.button)->text().toStdString(), c.text);
        // The two enums give the same buttons the same values, so one table serves both boxes.
        const auto standard = static_cast<QDialogButtonBox::StandardButton>(c.button);
        ASSERT_NE(buttonBox.button(standard), nullptr);
        EXPECT_EQ(buttonBox.button(standard)->text().toStdString(), c.text);
    }
    // Covers every button in the message box, also one outside the table. A text such as "是(&Y)"
    // would fail for its Latin shortcut letter.
    for (QAbstractButton *b : box.findChildren<QAbstractButton *>())
        EXPECT_FALSE(b->text().contains(QRegularExpression("[A-Za-z]"))) << b->text().toStdString();
    // The translator acts on the whole application, so it is taken out before other tests run.
    QCoreApplication::removeTranslator(&translator);
}

} // namespace
