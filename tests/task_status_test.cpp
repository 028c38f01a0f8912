// The progress reader of the user interface: the truncated fraction, the
// stage text with its percentage, the current item and the stage text every
// reader sets when it is made.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/TaskProgress.h"
#include "tests/support/qt_state_support.h"
#include "ui/RVQTaskStatus.h"

namespace {

void set_progress(uint64_t done, uint64_t total, const std::string &stage, const std::string &item)
{
    task_progress.SetDone(done);
    task_progress.SetTotal(total);
    task_progress.SetStageText(stage);
    task_progress.SetCurrentItem(item);
}

} // namespace

TEST(RVQTaskStatus, FractionAndPercentage)
{
    struct Case {
        const char *what;
        uint64_t done;
        uint64_t total;
        double fraction;
        const char *percent; // as the stage text ends
    };
    const Case cases[] = {
        {"total 0", 5, 0, 1.0, "(100%)"},
        {"nothing done", 0, 1000, 0.0, "(0%)"},
        {"done equals total", 7, 7, 1.0, "(100%)"},
        {"done above total", 3, 2, 1.5, "(150%)"},
        {"cut, not rounded", 2, 3, 0.66, "(66%)"},
        {"29 percent is not 28", 29, 100, 0.29, "(29%)"},
        {"one in a hundred", 1, 100, 0.01, "(1%)"},
        {"half a percent", 1, 200, 0.005, "(0.5%)"},
        {"small fraction keeps its first digit", 1234, 10000000, 0.0001, "(0.01%)"},
        {"below 1e-9", 1, 2000000000, 0.0, "(0%)"},
        {"largest counters", UINT64_MAX - 1, UINT64_MAX, 0.99, "(99%)"},
    };
    RVQTaskStatus status;
    for (const Case &c : cases) {
        set_progress(c.done, c.total, "正在努力搜索文件！", "");
        EXPECT_DOUBLE_EQ(c.fraction, status.progressFraction()) << c.what;
        EXPECT_EQ(QString::fromUtf8("正在努力搜索文件！") + c.percent, status.stageText()) << c.what;
    }
}

TEST(RVQTaskStatus, EmptyStageTextStillCarriesThePercentage)
{
    RVQTaskStatus status;
    set_progress(1, 4, "", "");
    EXPECT_EQ(QString("(25%)"), status.stageText());
}

TEST(RVQTaskStatus, CurrentItem)
{
    RVQTaskStatus status;
    set_progress(0, 0, "", "");
    EXPECT_TRUE(status.currentItemText().isEmpty());
    set_progress(0, 0, "", "正在拷贝/目标/丢失的文件/照片.jpg");
    EXPECT_EQ(QString::fromUtf8("正在拷贝/目标/丢失的文件/照片.jpg"), status.currentItemText());
    // A found name that would turn the text around or cut the line shows
    // its hidden characters as "_", as the copy names the file.
    set_progress(0, 0, "", "正在拷贝/目标/evil\u202Egpj.exe");
    EXPECT_EQ(QString::fromUtf8("正在拷贝/目标/evil_gpj.exe"), status.currentItemText());
    set_progress(0, 0, "", "正在处理文件:two\nlines\u200B.txt");
    EXPECT_EQ(QString::fromUtf8("正在处理文件:two_lines_.txt"), status.currentItemText());
}

TEST(RVQTaskStatus, EveryReaderResetsTheStageText)
{
    set_progress(0, 0, "正在努力搜索文件！", "item");
    RVQTaskStatus first;
    EXPECT_EQ("正在分解任务...", uitest::progress_stage());
    EXPECT_EQ(QString::fromUtf8("正在分解任务...(100%)"), first.stageText());
    EXPECT_EQ("item", uitest::progress_item()) << "the current item is left alone";

    task_progress.SetStageText("正在努力搜索文件！");
    RVQTaskStatus second;
    EXPECT_EQ("正在分解任务...", uitest::progress_stage()) << "a second reader overwrites the engine's text";
}
