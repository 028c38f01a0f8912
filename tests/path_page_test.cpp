// The path page on Qt's offscreen platform with the volume queries put in
// by the test: the proposal, the 1.02 times rule, the scanned-device check,
// the result folder as a sub-folder and the summary text.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTextDocument>

#include <map>
#include <string>
#include <vector>

#include "tests/support/platform_support.h"
#include "tests/support/qt_state_support.h"
#include "tests/support/qt_support.h"
#include "ui/RVAppStatus.h"
#include "ui/RVPathPage.h"
#include "ui/RVStandardBox.h"

namespace {

struct Volumes {
    std::vector<QString> roots;
    std::map<QString, quint64> space;
    QString scanned; // paths starting with it lie on the scanned device
    Volumes()
    {
        RVTargetVolumes v;
        v.driveRoots = [this]() { return roots; };
        v.availableSpace = [this](const QString &path) {
            quint64 best = 0;
            int bestLength = -1;
            for (const auto &s : space)
                if (path.startsWith(s.first) && s.first.size() > bestLength) {
                    best = s.second;
                    bestLength = s.first.size();
                }
            return best;
        };
        v.onScannedDevice = [this](const QString &path) { return !scanned.isEmpty() && path.startsWith(scanned); };
        setTargetVolumes(v);
    }
    ~Volumes() { setTargetVolumes(RVTargetVolumes()); }
};

// One ticked file of size bytes (none for a negative size).
void tickedFiles(int64_t size)
{
    appStatus.results.clear();
    std::vector<uitest::FileDef> files;
    if (size >= 0)
        files.push_back({1, 0, false, "a.bin", 0, size, true});
    files.push_back({2, 0, false, "b.bin", 0, 5, false});
    appStatus.results.push_back(uitest::result_tree("T", files, nullptr));
}

struct Boxes {
    std::vector<RVBoxRequest> asked;
    Boxes()
    {
        setStandardBoxHook([this](const RVBoxRequest &r) {
            asked.push_back(r);
            return QMessageBox::Ok;
        });
    }
    ~Boxes() { setStandardBoxHook(nullptr); }
};

} // namespace

TEST(PathPage, ProposesTheFirstDriveOffTheScanWithMoreThanRoomEnough)
{
    rvtest::testApp();
    struct Case {
        int64_t total;
        std::map<QString, quint64> space;
        QString expected;
    } cases[] = {
        {100, {{"/c/", 1000}, {"/d/", 102}, {"/e/", 103}}, "/e/"}, // 102 is exactly 1.02 times
        {0, {{"/c/", 1000}, {"/d/", 0}, {"/e/", 1}}, "/e/"},
        {100, {{"/c/", 1000}, {"/d/", 1}, {"/e/", 1}}, "kept"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        Volumes volumes;
        volumes.roots = {"/c/", "/d/", "/e/"};
        volumes.space = c.space;
        volumes.scanned = "/c/";
        tickedFiles(c.total);
        RVPathPage page;
        page.pathEdit->setText("kept");
        ASSERT_EQ(page.enterPage(), 0);
        EXPECT_EQ(page.pathEdit->text(), c.expected);
    }
    appStatus.results.clear();
}

TEST(PathPage, NextRefusesWithTheWarningOrStoresTheSubFolder)
{
    rvtest::testApp();
    rvtest::TempDir dir;
    const QString tmp = QString::fromStdString(dir.path());
    const QString noRoom = "没有文件被选中，请先选择要恢复的文件！";
    const QString scannedText =
        "选择存放恢复数据的位置不能与数据丢失前所在位置有重合，否则可能导致数据二次损坏，请重新选择存放路径!";
    const QString spaceText = "所选择的分区剩余空间不足，请重新选择存放路径，或是减少此次恢复的文件数量！";
    struct Case {
        const char *what;
        int64_t total; // negative: nothing ticked
        QString path;
        quint64 space;
        bool scanned;
        QString warning; // empty: accepted
        QString recoverPath;
    } cases[] = {
        {"nothing ticked", -1, tmp, 1000, false, noRoom, ""},
        {"empty path", 10, "", 1000, false, "不合法的存放路径！", ""},
        {"relative path", 10, "data", 1000, false, "不合法的存放路径！", ""},
        {"missing folder", 10, tmp + "/missing", 1000, false, "存放路径不存在，请重新选择存放路径！", ""},
        {"on the scanned device", 10, tmp, 1000, true, scannedText, ""},
        {"exactly 1.02 times", 100, tmp, 102, false, spaceText, ""},
        {"no space answer", 100, tmp, 0, false, spaceText, ""},
        {"accepted", 100, tmp, 103, false, "", tmp + "/数据恢复结果"},
        {"accepted with a final slash", 100, tmp + "/", 103, false, "", tmp + "/数据恢复结果"},
        {"only empty files", 0, tmp, 1, false, "", tmp + "/数据恢复结果"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Volumes volumes;
        volumes.space = {{tmp, c.space}};
        volumes.scanned = c.scanned ? tmp : QString();
        tickedFiles(c.total);
        appStatus.recoverPath = "unchanged";
        RVPathPage page;
        page.pathEdit->setText(c.path);
        Boxes boxes;
        page.next();
        if (c.warning.isEmpty()) {
            EXPECT_TRUE(boxes.asked.empty());
            EXPECT_EQ(appStatus.recoverPath, c.recoverPath);
        } else {
            ASSERT_EQ(boxes.asked.size(), 1u);
            EXPECT_EQ(boxes.asked[0].icon, QMessageBox::Warning);
            EXPECT_EQ(boxes.asked[0].text, c.warning);
            EXPECT_EQ(appStatus.recoverPath, "unchanged");
        }
    }
    appStatus.results.clear();
}

TEST(PathPage, SummaryNamesTheFolderAndTheTickedFiles)
{
    rvtest::testApp();
    rvtest::TempDir dir;
    Volumes volumes;
    tickedFiles(2048);
    RVPathPage page;
    const QString tmp = QString::fromStdString(dir.path());
    // Plain text of the panel, without the breaks put after separators.
    auto panel = [&page]() {
        QTextDocument doc;
        doc.setHtml(page.infoLabel->text());
        return doc.toPlainText().remove(QChar(0x200B));
    };
    page.pathEdit->setText(tmp);
    page.updatePathInfo();
    const QString existing = page.infoLabel->text();
    EXPECT_TRUE(panel().startsWith("恢复的文件将存放到：" + tmp + "/数据恢复结果\n如果该分区存在未恢复的文件")) << panel().toStdString();
    EXPECT_TRUE(existing.contains("选择恢复文件：<font color=\"#ff0000\">1<font color=\"#000000\">个"));
    EXPECT_TRUE(existing.endsWith("文件总大小为：<><font color=\"#ff0000\">" + appStatus.totalSizeStr()));

    // Typed, not chosen: the panel follows each key.
    page.pathEdit->clear();
    EXPECT_TRUE(panel().startsWith("请选择目录存放恢复出来的文件")) << panel().toStdString();
    page.pathEdit->setFocus();
    QTest::keyClicks(page.pathEdit, tmp + "/");
    EXPECT_TRUE(panel().startsWith("恢复的文件将存放到：" + tmp + "/数据恢复结果\n")) << panel().toStdString();
    QTest::keyClicks(page.pathEdit, "missing<b>");
    EXPECT_TRUE(panel().startsWith("存放路径不存在：" + tmp + "/missing<b>\n请选择目录存放恢复出来的文件"))
        << panel().toStdString();
    EXPECT_FALSE(page.infoLabel->text().contains("<b>")) << "the typed text is not markup";
    appStatus.results.clear();
}
