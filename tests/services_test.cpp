/*
 * Checks two kinds of shared state: the task progress and stop requests, reached through one
 * global object and flat functions, and the error and log calls that pass their text to a
 * replaceable hook. The progress tests set values by one route and read them by another. The stop
 * tests lay a job's token over the thread's own request and look at what remains when the job
 * ends. The log tests run in a fixture that captures both the hook's calls and std::cout, and
 * restores them afterwards, because this state outlives a single test.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "base/RVError.h"
#include "base/TaskProgress.h"

namespace {

struct FractionCase {
    uint64_t done, total;
    double expected;
};

TEST(TaskProgress, FractionTruncatesToSignificantDecimals)
{
    // From 0.01 up, two decimals are kept and the rest is cut, not rounded: 4567/10000 gives 0.45.
    // Below that only the first significant digit stays, so 99/10000 gives 0.009, while
    // 1/10000000000 falls to 0. A zero total counts as complete, and 3/2 shows that the result is
    // not capped at 1. 29/100 and 57/100 catch naive truncation: as a double, 0.29 * 100 lies just
    // below 29 and would yield 0.28.
    const FractionCase cases[] = {
        {5, 0, 1.0},          {0, 0, 1.0},          {0, 10, 0.0},
        {1, 10000000000ULL, 0.0}, {4567, 10000, 0.45}, {1, 3, 0.33},
        {123, 100000, 0.001}, {123, 1000000, 0.0001}, {7, 7, 1.0},
        {3, 2, 1.5},          {29, 100, 0.29},      {57, 100, 0.57},
        {1, 100, 0.01},       {99, 10000, 0.009},   {1, 1000000000, 0.000000001},
        {999999, 1000000, 0.99},
    };
    for (const FractionCase &c : cases) {
        task_progress.SetDone(c.done);
        task_progress.SetTotal(c.total);
        EXPECT_DOUBLE_EQ(task_progress.GetFraction(), c.expected)
            << c.done << " / " << c.total;
    }
}

TEST(TaskProgress, FlatFunctionsAddressTheOneInstance)
{
    task_set_stage_text("stage");
    EXPECT_EQ(task_progress.stage_text, "stage");
    // Null clears the text, so the earlier "stage" must not survive.
    task_set_stage_text(nullptr);
    EXPECT_EQ(task_progress.stage_text, "");
    task_set_current_item("item");
    EXPECT_EQ(task_progress.current_item, "item");
    task_set_current_item(nullptr);
    EXPECT_EQ(task_progress.current_item, "");
    task_set_total(200);
    task_set_done(50);
    EXPECT_DOUBLE_EQ(task_progress.GetFraction(), 0.25);
}

// A loop in the engine's flat style: leaves its work at a stop request.
static int stoppable_loop(int steps)
{
    // The request is tested before each step, so one already pending gives 0, and an undisturbed
    // run gives the full step count.
    for (int i = 0; i < steps; i++)
        if (task_get_stop())
            return i;
    return steps;
}

// A thread that runs no job: its request stops every later loop until it is
// withdrawn.
TEST(TaskProgress, ProcessStopLastsUntilWithdrawn)
{
    task_set_stop(0);
    task_set_stop(5); // any non-zero value is a request
    EXPECT_EQ(task_get_stop(), 1);
    EXPECT_EQ(stoppable_loop(10), 0);
    EXPECT_EQ(stoppable_loop(10), 0) << "the later loop sees the stop too";
    EXPECT_EQ(task_get_stop(), 1);
    task_set_stop(0);
    EXPECT_EQ(stoppable_loop(10), 10);
}

// A job's stop: seen by every loop of the job, not withdrawn inside it, and
// reaching neither the next job, nor another thread, nor the thread's own
// request once the job ends.
TEST(TaskProgress, JobStopLastsForTheJobAndStaysInIt)
{
    task_set_stop(0);
    // Held outside the block so that the token can still be read after the scope is gone.
    const std::shared_ptr<RVStopToken> first = std::make_shared<RVStopToken>();
    {
        const RVStopScope job(first);
        EXPECT_EQ(stoppable_loop(10), 10);
        first->Request();
        EXPECT_EQ(stoppable_loop(10), 0);
        // Both ways of clearing a stop are tried while the job is current; neither may undo the
        // token's request.
        stop_requested = false; // an engine loop's old habit
        task_set_stop(0);
        EXPECT_EQ(stoppable_loop(10), 0) << "a later stage of the job still sees the stop";
        EXPECT_TRUE(first->asked);
        // Starts as true, so the check below passes only if the other thread really ran and saw no
        // stop.
        bool otherThreadStopped = true;
        std::thread other([&otherThreadStopped] { otherThreadStopped = task_get_stop() != 0; });
        other.join();
        EXPECT_FALSE(otherThreadStopped);
    }
    EXPECT_EQ(task_get_stop(), 0) << "the thread's own request is untouched";
    const std::shared_ptr<RVStopToken> second = std::make_shared<RVStopToken>();
    {
        const RVStopScope job(second);
        EXPECT_EQ(stoppable_loop(10), 10) << "the next job starts unstopped";
        stop_requested = true; // asked from inside the job: its own token
        EXPECT_TRUE(second->asked);
    }
    EXPECT_EQ(task_get_stop(), 0);
    EXPECT_TRUE(first->asked) << "a job can still tell it was stopped";
}

// The hook receives just a text and a level, so its calls are collected here for the tests to
// inspect.
std::vector<std::pair<std::string, int>> sunk;
void record_sink(const std::string &text, int level)
{
    sunk.emplace_back(text, level);
}

class ErrorLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        sunk.clear();
        old_hook = SetDebugLogHook(record_sink);
        old_level = log_level;
        old_buf = std::cout.rdbuf(out.rdbuf());
    }
    // std::cout must get its own buffer back before the fixture's stream is destroyed, or later
    // output would go through a dangling pointer.
    void TearDown() override
    {
        std::cout.rdbuf(old_buf);
        SetDebugLogHook(old_hook);
        log_level = old_level;
    }
    std::ostringstream out;
    DebugLogHook old_hook = nullptr;
    int old_level = 0;
    std::streambuf *old_buf = nullptr;
};

TEST_F(ErrorLog, ErrorPrintsOneLineAndReportsIt)
{
    log_level = 1;
    RVError::Error("disk gone", true, true, RV_REPORT_ERROR);
    EXPECT_EQ(out.str(), "ERROR:disk gone\n");
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0].first, "Report an error:ERROR:disk gone");
    EXPECT_EQ(sunk[0].second, 4);

    RVError::Warning("odd", true, true, RV_REPORT_WARNING);
    // The stream is not emptied between the two calls, so the first line is still in front.
    EXPECT_EQ(out.str(), "ERROR:disk gone\nWarning:odd\n");
    ASSERT_EQ(sunk.size(), 2u);
    EXPECT_EQ(sunk[1].first, "Report an warning:Warning:odd");
    EXPECT_EQ(sunk[1].second, 3);
}

TEST_F(ErrorLog, ReportKindsAndLevelGates)
{
    // Each kind has its own level and passes while log_level is not above it: kind 0 reports at 4,
    // so it arrives with log_level 4 and is dropped at 5. Kind 7 has no name and falls back to the
    // undefined header at level 1.
    struct Case {
        int level, kind;
        const char *header;
        int given; // -1: nothing reaches the sink
    } cases[] = {
        {1, 0, "Report an error:", 4},      {4, 0, "Report an error:", 4},
        {5, 0, nullptr, -1},                {3, 1, "Report an warning:", 3},
        {4, 1, nullptr, -1},                {2, 2, "Log from RVError:", 2},
        {5, 2, nullptr, -1},                {1, 7, "Undefined report from RVError:", 1},
        {2, 7, nullptr, -1},
    };
    for (const Case &c : cases) {
        sunk.clear();
        log_level = c.level;
        RVError::Report(static_cast<RVReportKind>(c.kind), "t");
        if (c.given < 0) {
            EXPECT_TRUE(sunk.empty()) << "level " << c.level << " kind " << c.kind;
        } else {
            // An assertion that ends the test, since the next lines index the first entry.
            ASSERT_EQ(sunk.size(), 1u) << "level " << c.level << " kind " << c.kind;
            EXPECT_EQ(sunk[0].first, std::string(c.header) + "t");
            EXPECT_EQ(sunk[0].second, c.given);
        }
    }
    EXPECT_EQ(out.str(), "");
}

TEST_F(ErrorLog, LevelFunctionsDropAboveTheirLevel)
{
    // The threshold works as a minimum: at 5 the level 4 text is dropped, and at 1 both later
    // calls get through.
    log_level = 5;
    LogAtLevel4("four");
    LogAtLevel5("five");
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0].first, "five");
    EXPECT_EQ(sunk[0].second, 5);
    sunk.clear();
    log_level = 1;
    LogAtLevel1("a");
    LogAtLevel3("b");
    EXPECT_EQ(sunk.size(), 2u);
}

} // namespace

// A worker tells why its run failed from the errors its own thread reported:
// each text once, the first ones and the latest, never another thread's.
TEST_F(ErrorLog, ThreadErrorsAreTheCallersOwnFirstOnesAndTheLatest)
{
    // Discards errors that earlier tests reported on this same thread, which would otherwise be
    // counted here.
    RVError::TakeThreadErrors();
    RVError::Error("mount failed", false, false, RV_REPORT_ERROR);
    RVError::Error("mount failed", false, false, RV_REPORT_ERROR);
    RVError::Warning("only a warning", false, false, RV_REPORT_WARNING);
    std::thread other([] { RVError::Error("another thread", false, false, RV_REPORT_ERROR); });
    other.join();
    EXPECT_EQ(RVError::TakeThreadErrors(), std::vector<std::string>{"mount failed"});
    EXPECT_TRUE(RVError::TakeThreadErrors().empty()) << "taking empties the list";

    for (int i = 0; i < 20; i++)
        RVError::Error("record " + std::to_string(i), false, false, RV_REPORT_ERROR);
    // Twenty different texts leave eight: records 0 to 6 keep the first seven places, and the last
    // place ends up with record 19, so 7 to 18 are lost.
    const std::vector<std::string> kept = RVError::TakeThreadErrors();
    ASSERT_EQ(kept.size(), 8u);
    EXPECT_EQ(kept.front(), "record 0");
    EXPECT_EQ(kept[6], "record 6");
    EXPECT_EQ(kept.back(), "record 19");
}
