// The copy page on Qt's offscreen platform over a copy held at a gate: the
// bar, Back answered No and Yes (the page waits for the copy to stop), a new
// entry after it, the counts of failed files, and the order box, page,
// folder.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QSignalSpy>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QUrl>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/TaskProgress.h"
#include "librv_src/librv/core/RVTargetPath.h"
#include "tests/support/platform_support.h"
#include "tests/support/qt_state_support.h"
#include "tests/support/qt_support.h"
#include "ui/RVAppStatus.h"
#include "ui/RVCopyPage.h"
#include "ui/RVDataRecoveryWizardFace.h"
#include "ui/RVPushButton.h"
#include "ui/RVStandardBox.h"

namespace {

// Records the local folders the page opens and which page showed then.
class FolderCatcher : public QObject
{
    Q_OBJECT

public:
    explicit FolderCatcher(RVDataRecoveryWizardFace *w = nullptr) : wizard(w)
    {
        QDesktopServices::setUrlHandler("file", this, "open");
    }
    ~FolderCatcher() override { QDesktopServices::unsetUrlHandler("file"); }
    RVDataRecoveryWizardFace *wizard;
    std::vector<QUrl> urls;
    std::vector<RVWizardPage *> pages;

public slots:
    void open(const QUrl &url)
    {
        urls.push_back(url);
        pages.push_back(wizard ? wizard->currentPage : nullptr);
    }
};

struct Boxes {
    std::vector<RVBoxRequest> asked;
    std::vector<RVWizardPage *> pages;
    std::vector<QMessageBox::StandardButton> answers;
    RVDataRecoveryWizardFace *wizard = nullptr;
    Boxes()
    {
        setStandardBoxHook([this](const RVBoxRequest &r) {
            asked.push_back(r);
            pages.push_back(wizard ? wizard->currentPage : nullptr);
            if (answers.empty())
                return QMessageBox::Ok;
            const QMessageBox::StandardButton a = answers.front();
            answers.erase(answers.begin());
            return a;
        });
    }
    ~Boxes() { setStandardBoxHook(nullptr); }
};

const std::string kBytes = "first file.second file.";

class CopyPageTest : public testing::Test
{
protected:
    void SetUp() override
    {
        rvtest::testApp();
        disk.reset(new uitest::HeldDisk(std::vector<uint8_t>(kBytes.begin(), kBytes.end()), gate));
        appStatus.results.clear();
        appStatus.results.push_back(uitest::result_tree(
            "T", {{1, 0, false, "one.txt", 0, 11, true}, {2, 0, false, "two.txt", 11, 12, true}}, disk->disk()));
        appStatus.recoverPath = QString::fromStdString(dir.file("out"));
        wizard = new RVDataRecoveryWizardFace;
        boxes.wizard = wizard;
        catcher.wizard = wizard;
        page = static_cast<RVCopyFilePage *>(wizard->copyPage);
    }
    void TearDown() override
    {
        gate.open();
        appStatus.recoverThread.wait();
        appStatus.setStartRecover(false);
        delete wizard;
        appStatus.results.clear();
    }
    // The copy reads files from bytes instead, held at their heldRead-th read.
    void useDisk(const std::vector<uint8_t> &bytes, int heldRead, const std::vector<uitest::FileDef> &files)
    {
        appStatus.results.clear();
        disk.reset();
        disk.reset(new uitest::HeldDisk(bytes, gate, heldRead));
        appStatus.results.push_back(uitest::result_tree("T", files, disk->disk()));
    }
    bool copied(const char *name) { return PathExists(dir.file("out/T/") + name); }
    // Runs a copy with the gate open; the lines of the one box it shows.
    QStringList endBoxLines()
    {
        gate.open();
        wizard->showPage(wizard->copyPage, true);
        EXPECT_TRUE(untilTimerStops());
        EXPECT_EQ(boxes.asked.size(), 1u);
        return boxes.asked.empty() ? QStringList() : boxes.asked.back().text.split('\n');
    }
    // Runs the event loop until the page's timer stops.
    bool untilTimerStops()
    {
        return uitest::poll_until([this]() {
            QCoreApplication::processEvents();
            return !page->updateTimer->isActive();
        }, 60000);
    }

    // Back's question may still be open when the copy ends: the end waits
    // for the answer, and the answer, whichever, stops nothing.
    void answerBackAfterTheCopyEnded(QMessageBox::StandardButton answer)
    {
        bool asking = false;
        std::vector<std::pair<QString, bool>> asked; // text, while the question was open
        setStandardBoxHook([&](const RVBoxRequest &r) {
            asked.emplace_back(r.text, asking);
            if (r.icon != QMessageBox::Question)
                return QMessageBox::Ok;
            // The user takes their time: the copy ends meanwhile, and the
            // page's timer ticks under the open question (twice, unless the
            // page wrongly ends there).
            asking = true;
            gate.open();
            EXPECT_TRUE(appStatus.recoverThread.wait(120000));
            QSignalSpy ticks(page->updateTimer, &QTimer::timeout);
            EXPECT_TRUE(uitest::poll_until([this, &ticks] {
                QCoreApplication::processEvents();
                return ticks.count() >= 2 || !page->updateTimer->isActive();
            }));
            asking = false;
            return answer;
        });
        wizard->showPage(wizard->copyPage, true);
        ASSERT_TRUE(gate.entered());
        page->pre();
        ASSERT_TRUE(untilTimerStops());
        setStandardBoxHook(nullptr);
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(asked[1].first, "恢复完成");
        EXPECT_FALSE(asked[1].second) << "no end box under the open question";
        EXPECT_EQ(wizard->currentPage, wizard->resultPage);
        EXPECT_FALSE(page->stopping());
        EXPECT_FALSE(page->titleLabel->text().contains("正在中断恢复"));
        EXPECT_EQ(catcher.urls.size(), 1u) << "the end is told once, the folder opened";
        EXPECT_FALSE(appStatus.startRecover());
        EXPECT_TRUE(copied("two.txt"));
    }

    rvtest::TempDir dir;
    uitest::Gate gate;
    std::unique_ptr<uitest::HeldDisk> disk;
    RVDataRecoveryWizardFace *wizard = nullptr;
    RVCopyFilePage *page = nullptr;
    Boxes boxes;
    FolderCatcher catcher;
};

} // namespace

TEST(CopyPageBar, BusyAtTheEndsOtherwiseTenThousandSteps)
{
    rvtest::testApp();
    RVCopyFilePage page;
    EXPECT_EQ(page.stageLabel->text(), "<font color=\"#000000\" size=3>当前恢复的文件为");
    EXPECT_EQ(page.itemLabel->text(), page.stageLabel->text());
    struct Case {
        uint64_t done, total;
        int maximum, value;
    } cases[] = {
        // The reader truncates to hundredths.
        {0, 100, 0, -1}, {100, 100, 0, -1}, {50, 100, 10000, 5000}, {5, 100000000, 0, -1},
        {199999999, 200000000, 10000, 9900}, {1, 3, 10000, 3300}, {7, 0, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.done << "/" << c.total);
        task_progress.SetDone(c.done);
        task_progress.SetTotal(c.total);
        page.updateInfo();
        EXPECT_EQ(page.progressBar->maximum(), c.maximum);
        if (c.value >= 0) {
            EXPECT_EQ(page.progressBar->value(), c.value);
        }
    }
}

TEST_F(CopyPageTest, CompletionBoxThenResultPageThenTheFolder)
{
    wizard->showPage(wizard->copyPage, true);
    ASSERT_TRUE(gate.entered());
    page->next();
    ASSERT_EQ(boxes.asked.size(), 1u);
    EXPECT_EQ(boxes.asked[0].text, "这是数据恢复的最后一个步骤，请耐心等候恢复完成！");
    // Back, then No: the copy goes on.
    boxes.answers = {QMessageBox::No};
    page->pre();
    EXPECT_TRUE(page->updateTimer->isActive());
    EXPECT_EQ(wizard->currentPage, wizard->copyPage);
    gate.open();
    ASSERT_TRUE(untilTimerStops());
    ASSERT_EQ(boxes.asked.size(), 3u);
    EXPECT_EQ(boxes.asked[2].title, "恭喜您");
    EXPECT_EQ(boxes.asked[2].text, "恢复完成");
    EXPECT_EQ(boxes.pages[2], wizard->copyPage) << "the box comes before the page changes";
    EXPECT_EQ(wizard->currentPage, wizard->resultPage);
    ASSERT_EQ(catcher.urls.size(), 1u);
    EXPECT_EQ(catcher.urls[0], QUrl::fromLocalFile(appStatus.recoverPath));
    EXPECT_EQ(catcher.urls[0].toLocalFile(), appStatus.recoverPath);
    EXPECT_EQ(catcher.pages[0], wizard->resultPage);
    EXPECT_TRUE(copied("one.txt"));
    EXPECT_TRUE(copied("two.txt"));
    EXPECT_FALSE(appStatus.startRecover());
}

// A link under the target's name is not written through: the files go to
// the next free name, and that is the folder opened.
TEST_F(CopyPageTest, ALinkUnderTheTargetNameIsLeftAndTheFolderWrittenToIsOpened)
{
    const std::string elsewhere = dir.file("elsewhere");
    ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0755));
    ASSERT_EQ(0, symlink(elsewhere.c_str(), dir.file("out").c_str()));
    wizard->showPage(wizard->copyPage, true);
    gate.open();
    ASSERT_TRUE(untilTimerStops());
    ASSERT_EQ(boxes.asked.size(), 1u);
    EXPECT_EQ(boxes.asked[0].text, "恢复完成");
    ASSERT_EQ(catcher.urls.size(), 1u);
    EXPECT_EQ(catcher.urls[0].toLocalFile().toStdString(), dir.file("out (1)"));
    EXPECT_TRUE(PathExists(dir.file("out (1)/T/one.txt")));
    EXPECT_TRUE(PathExists(dir.file("out (1)/T/two.txt")));
    EXPECT_FALSE(PathExists(elsewhere + "/T"));
}

TEST_F(CopyPageTest, BackYesWaitsForTheCopyToStopThenANewEntryCopiesAgain)
{
    wizard->showPage(wizard->copyPage, true);
    ASSERT_TRUE(gate.entered());
    boxes.answers = {QMessageBox::Yes};
    page->pre();
    // The page waits for the copy, showing that it stops.
    for (int i = 0; i < 10; i++) {
        QCoreApplication::processEvents();
        page->updateInfo();
    }
    EXPECT_TRUE(page->stopping());
    EXPECT_TRUE(page->updateTimer->isActive());
    EXPECT_EQ(wizard->currentPage, wizard->copyPage);
    EXPECT_TRUE(page->titleLabel->text().contains("正在中断恢复"));
    EXPECT_FALSE(page->preButton->isEnabled());
    page->pre();
    EXPECT_EQ(boxes.asked.size(), 1u) << "Back again while it stops asks nothing";
    gate.open();
    ASSERT_TRUE(untilTimerStops());
    EXPECT_EQ(wizard->currentPage, wizard->resultPage);
    EXPECT_FALSE(appStatus.recoverThread.isRunning());
    EXPECT_FALSE(appStatus.startRecover());
    EXPECT_TRUE(copied("one.txt"));
    EXPECT_FALSE(copied("two.txt"));

    // Entered again: a new copy of both files.
    wizard->showPage(wizard->copyPage, true);
    EXPECT_TRUE(page->preButton->isEnabled());
    ASSERT_TRUE(untilTimerStops());
    ASSERT_EQ(boxes.asked.size(), 2u);
    EXPECT_EQ(boxes.asked[1].text, "恢复完成");
    EXPECT_EQ(catcher.urls.size(), 1u);
    EXPECT_TRUE(copied("one (1).txt"));
    EXPECT_TRUE(copied("two.txt")) << "the new copy ran whole";
}

TEST_F(CopyPageTest, BackYesShowsNoBoxAndOpensNothing)
{
    wizard->showPage(wizard->copyPage, true);
    ASSERT_TRUE(gate.entered());
    boxes.answers = {QMessageBox::Yes};
    page->pre();
    gate.open();
    ASSERT_TRUE(untilTimerStops()) << "the page saw the copy end";
    EXPECT_EQ(boxes.asked.size(), 1u);
    EXPECT_TRUE(catcher.urls.empty());
    EXPECT_FALSE(copied("two.txt")) << "no file after the one in progress";
}

TEST_F(CopyPageTest, FailedFilesAreCountedInTheEndMessage)
{
    appStatus.results.front()->mFilMap[2]->Corrupted = 1;
    gate.open();
    wizard->showPage(wizard->copyPage, true);
    ASSERT_TRUE(untilTimerStops());
    ASSERT_EQ(boxes.asked.size(), 1u);
    EXPECT_EQ(boxes.asked[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.asked[0].text, "恢复结束：1个文件已完整恢复，0个文件恢复不完整，1个文件恢复失败！\n\n"
                                   "/T/two.txt（恢复失败）：已损坏，未恢复");
    EXPECT_TRUE(copied("one.txt"));
    EXPECT_FALSE(copied("two.txt"));
}

TEST_F(CopyPageTest, TheEndBoxOpensOverAFullBarAndItsTitleFits)
{
    int maximum = -1, value = -1;
    QString stage;
    RVBoxRequest end{};
    setStandardBoxHook([&](const RVBoxRequest &r) {
        maximum = page->progressBar->maximum();
        value = page->progressBar->value();
        stage = page->stageLabel->text();
        end = r;
        return QMessageBox::Ok;
    });
    gate.open();
    wizard->showPage(wizard->copyPage, true);
    ASSERT_TRUE(untilTimerStops());
    setStandardBoxHook(nullptr);
    EXPECT_EQ(end.text, "恢复完成");
    EXPECT_EQ(maximum, 10000) << "not the busy stripes";
    EXPECT_EQ(value, 10000);
    EXPECT_TRUE(stage.endsWith("(100%)")) << stage.toStdString();

    // The box as it opens: its title, as the window manager is given it,
    // fits beside the frame's buttons.
    const QString displayName = QGuiApplication::applicationDisplayName();
    QGuiApplication::setApplicationDisplayName(RVApplicationDisplayName);
    const std::unique_ptr<QMessageBox> box(makeStandardBox(end));
    box->show();
    QCoreApplication::processEvents();
    const QString managed = managedWindowTitle(box->windowTitle());
    EXPECT_EQ(managed, "恭喜您 \u2014 " + RVApplicationDisplayName);
    QFont bold = box->font();
    bold.setBold(true);
    EXPECT_GE(box->width(), QFontMetrics(bold).horizontalAdvance(managed) + 100) << "a title that shows as \"…\"";
    box->hide();
    QGuiApplication::setApplicationDisplayName(displayName);
}

// A file whose blocks end before its size is kept, and told apart from the
// files copied whole and those not copied.
TEST_F(CopyPageTest, IncompleteFilesAreCountedApartInTheEndMessage)
{
    appStatus.results.front()->mFilMap[2]->Size = 40;
    gate.open();
    wizard->showPage(wizard->copyPage, true);
    ASSERT_TRUE(untilTimerStops());
    ASSERT_EQ(boxes.asked.size(), 1u);
    EXPECT_EQ(boxes.asked[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.asked[0].title, "警告");
    EXPECT_EQ(boxes.asked[0].text, "恢复结束：1个文件已完整恢复，1个文件恢复不完整，0个文件恢复失败！\n\n"
                                   "/T/two.txt（恢复不完整）：只恢复了12字节，共40字节");
    EXPECT_TRUE(copied("one.txt"));
    EXPECT_TRUE(copied("two.txt")) << "the part that is there is kept";
}

// A carved file that holds only its start, for its rest lies in sectors
// that cannot be read or its data broke off before its end marker, is
// kept and told incomplete, with why.
TEST_F(CopyPageTest, CarvedFilesHoldingOnlyTheirStartAreToldIncomplete)
{
    const struct {
        int32_t mark;
        QString why;
    } cases[] = {
        {RV_DAMAGE_REST_UNREADABLE, "其余数据所在的扇区无法读取"},
        {RV_DAMAGE_END_MISSING, "数据在此中断，缺少文件的结尾"},
    };
    gate.open();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why.toStdString());
        boxes.asked.clear();
        appStatus.results.front()->mFilMap[2]->Corrupted = c.mark;
        appStatus.recoverPath = QString::fromStdString(dir.file("out-" + std::to_string(c.mark)));
        wizard->showPage(wizard->copyPage, true);
        ASSERT_TRUE(untilTimerStops());
        ASSERT_EQ(boxes.asked.size(), 1u);
        EXPECT_EQ(boxes.asked[0].title, "警告");
        EXPECT_EQ(boxes.asked[0].text, "恢复结束：1个文件已完整恢复，1个文件恢复不完整，0个文件恢复失败！\n\n"
                                       "/T/two.txt（恢复不完整）：只恢复了12字节，" + c.why);
        EXPECT_TRUE(PathExists(appStatus.recoverPath.toStdString() + "/T/two.txt")) << "its start is kept";
    }
}

// Past the first ten files that did not come out whole the box only counts
// the rest; a name's hidden characters show as "_", as in the views.
TEST_F(CopyPageTest, TheEndBoxNamesTheFirstTenFilesNotCopiedWholeAndCountsTheRest)
{
    std::vector<uitest::FileDef> files = {{1, 0, true, "docs", 0, 0, true}};
    for (int64_t id = 10; id < 23; id++)
        files.push_back({id, 1, false, "f" + std::to_string(id) + ".txt", 0, 11, true});
    files.push_back({30, 0, false, "evil\u202Etxt.exe", 0, 11, true});
    appStatus.results.clear();
    appStatus.results.push_back(uitest::result_tree("T", files, disk->disk()));
    for (auto &entry : appStatus.results.front()->mFilMap)
        if (!entry.second->IsDirectory && entry.second->ID != 0)
            entry.second->Corrupted = 1;
    const QStringList lines = endBoxLines();
    ASSERT_EQ(lines.size(), 13) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], "恢复结束：0个文件已完整恢复，0个文件恢复不完整，14个文件恢复失败！");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "/T/docs/f10.txt（恢复失败）：已损坏，未恢复");
    EXPECT_EQ(lines[11], "/T/docs/f19.txt（恢复失败）：已损坏，未恢复");
    EXPECT_EQ(lines[12], "……另有4个文件未完整恢复");

    // The key "30" sorts before "10": the hidden character's file comes first.
    appStatus.results.front()->SetAllSelected(false);
    appStatus.results.front()->mFilMap.at(30)->Selected = true;
    boxes.asked.clear();
    wizard->showPage(wizard->copyPage, true);
    ASSERT_TRUE(untilTimerStops());
    ASSERT_EQ(boxes.asked.size(), 1u);
    EXPECT_TRUE(boxes.asked[0].text.endsWith("\n/T/evil_txt.exe（恢复失败）：已损坏，未恢复"))
        << boxes.asked[0].text.toStdString();
}

// Reads failing make many files fail; a file kept with a gap (it looks
// whole), one possibly overwritten and one kept under a cut name come late
// in the copy: the box names them first, in copy order, the cut name with
// both names, then the failed files; the rest are counted.
TEST_F(CopyPageTest, TheEndBoxNamesTheFilesKeptButNotAsTheyWereFirst)
{
    std::string longName;
    for (int i = 0; i < 84; i++)
        longName += "文";
    longName += "xy.txt";
    std::string kept;
    for (int i = 0; i < 83; i++)
        kept += "文";
    kept += ".txt";
    std::vector<uitest::FileDef> files = {{1, 0, true, "docs", 0, 0, true}};
    for (int64_t id = 10; id < 22; id++)
        files.push_back({id, 1, false, "f" + std::to_string(id) + ".txt", 0, 11, true});
    files.push_back({22, 1, false, "gap.txt", 0, 11, true});
    files.push_back({23, 1, false, "maybe.txt", 0, 11, true});
    files.push_back({24, 1, false, longName, 0, 11, true});
    appStatus.results.clear();
    appStatus.results.push_back(uitest::result_tree("T", files, disk->disk()));
    RVDirTree &tree = *appStatus.results.front();
    for (int64_t id = 10; id < 22; id++)
        tree.mFilMap.at(id)->Corrupted = 1;
    tree.mFilMap.at(22)->Size = 40;
    tree.mFilMap.at(23)->Corrupted = RV_DAMAGE_MAYBE_OVERWRITTEN;
    const QStringList lines = endBoxLines();
    ASSERT_EQ(lines.size(), 13) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], "恢复结束：1个文件已完整恢复，1个文件可能已被覆盖，1个文件恢复不完整，12个文件恢复失败！");
    EXPECT_EQ(lines[2], "/T/docs/gap.txt（恢复不完整）：只恢复了11字节，共40字节");
    EXPECT_EQ(lines[3], "/T/docs/maybe.txt（可能已被覆盖）：另一个已删除的文件可能写入过它所在的簇");
    EXPECT_EQ(lines[4], QString::fromStdString("/T/docs/" + longName + "（文件名过长，已截短）：保存为“" + kept + "”"));
    EXPECT_EQ(lines[5], "/T/docs/f10.txt（恢复失败）：已损坏，未恢复");
    EXPECT_EQ(lines[11], "/T/docs/f16.txt（恢复失败）：已损坏，未恢复");
    EXPECT_EQ(lines[12], "……另有5个文件未完整恢复");
    EXPECT_TRUE(copied("docs/gap.txt"));
    EXPECT_TRUE(copied("docs/maybe.txt"));
    EXPECT_TRUE(copied(("docs/" + kept).c_str()));
}

TEST_F(CopyPageTest, ACopyEndingWhileBackIsAskedIsAnnouncedAfterTheAnswerYes)
{
    answerBackAfterTheCopyEnded(QMessageBox::Yes);
}

TEST_F(CopyPageTest, ACopyEndingWhileBackIsAskedIsAnnouncedAfterTheAnswerNo)
{
    answerBackAfterTheCopyEnded(QMessageBox::No);
}

const int64_t kMiB = 1 << 20;

// The bar moves inside one large file, run by run.
TEST_F(CopyPageTest, TheBarMovesInsideALargeFile)
{
    useDisk(std::vector<uint8_t>(3 * kMiB, 0x5a), 2, {{1, 0, false, "large.bin", 0, 3 * kMiB, true}});
    wizard->showPage(wizard->copyPage, true);
    ASSERT_TRUE(gate.entered()) << "held before the second run's read";
    page->updateInfo();
    EXPECT_EQ(page->progressBar->maximum(), 10000);
    EXPECT_EQ(page->progressBar->value(), 3300);
    gate.open();
    ASSERT_TRUE(untilTimerStops());
    ASSERT_EQ(boxes.asked.size(), 1u);
    EXPECT_EQ(boxes.asked[0].text, "恢复完成");
}

// Back while the disk fails every read (pulled, or dying): the copy stops
// after the read in progress, not after the retries of its whole run, and
// starts no further file.
TEST_F(CopyPageTest, BackWhileEveryReadFailsStopsAfterTheReadInProgress)
{
    useDisk(std::vector<uint8_t>(3 * kMiB, 0x5a), 2,
            {{1, 0, false, "large.bin", 0, 2 * kMiB, true}, {2, 0, false, "next.bin", 0, 10, true}});
    for (uint64_t s = kMiB / 512 + 8; s < 3 * kMiB / 512; s++)
        disk->fake().bad_sectors.insert(s);
    wizard->showPage(wizard->copyPage, true);
    ASSERT_TRUE(gate.entered()) << "held before the second run's read, which fails";
    boxes.answers = {QMessageBox::Yes};
    page->pre();
    gate.open();
    ASSERT_TRUE(untilTimerStops());
    EXPECT_EQ(disk->fake().reads.size(), 2u) << "no retry after the stop";
    EXPECT_EQ(wizard->currentPage, wizard->resultPage);
    EXPECT_EQ(boxes.asked.size(), 1u) << "no end box";
    EXPECT_FALSE(copied("large.bin"));
    EXPECT_FALSE(copied("next.bin"));
}

TEST_F(CopyPageTest, NothingTickedStartsNoCopy)
{
    appStatus.results.front()->SetAllSelected(false);
    wizard->showPage(wizard->copyPage, true);
    EXPECT_FALSE(appStatus.startRecover());
    EXPECT_FALSE(appStatus.recoverThread.isRunning());
    EXPECT_FALSE(page->updateTimer->isActive());
}

#include "copy_page_test.moc"
