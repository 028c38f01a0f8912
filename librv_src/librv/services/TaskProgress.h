// Progress of the running engine task, read by the user interface, and the
// stop request it sends back.
#ifndef RV_TASKPROGRESS_H
#define RV_TASKPROGRESS_H

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/thread/mutex.hpp>

#include "librv_src/librv/services/task_progress_c.h"

class TaskProgress {
public:
    void SetDone(uint64_t value);
    void AddDone(uint64_t amount);
    void SetTotal(uint64_t value);
    void SetStageText(const std::string &text);
    void SetCurrentItem(const std::string &text);
    // done / total truncated: two decimals from 1 % up, below that just
    // enough decimals for the first significant digit; 1.0 while total is 0.
    double GetFraction();

    uint64_t done = 0;
    uint64_t total = 100;
    std::string stage_text;
    std::string current_item;
    boost::mutex done_mutex;
    boost::mutex total_mutex;
    boost::mutex item_mutex;
    boost::mutex stage_mutex;
};

// Pure form of TaskProgress::GetFraction, for callers holding their own copy.
double progress_fraction(uint64_t done, uint64_t total);

// Built before every other static object (the user interface's state sets its
// stage text while it is built) and destroyed after them.
extern TaskProgress task_progress;
// Set by the user interface, cleared by the engine loop that honours it; read
// and written from different threads.
extern std::atomic<bool> stop_requested;

#endif
