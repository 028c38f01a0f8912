// Progress of the running engine task, read by the user interface, and the
// stop request it sends back.
#ifndef RV_TASKPROGRESS_H
#define RV_TASKPROGRESS_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/thread/mutex.hpp>

#include "base/task_progress_c.h"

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
// The stop request of one job (one scan, one copy). The user interface asks
// it (Request); once asked it stays asked until the job ends, so that every
// later loop and stage of the job sees it and the job can tell it was
// stopped. Each job is given a token of its own: a stop never reaches the
// next job.
struct RVStopToken {
    std::atomic<bool> asked{false};
    void Request() { asked = true; }
};

// The stop request of the job the calling thread runs (RVStopScope); a thread
// that runs no job shares one process-wide request. Engine loops test it and
// leave their work while it is set; they never clear it. Setting it false
// withdraws the process-wide request only: a job's stop cannot be withdrawn
// inside the job, and a thread running no job withdraws its request before
// work that must not see an earlier one.
class RVStopRequest {
public:
    operator bool() const { return load(); }
    RVStopRequest &operator=(bool value)
    {
        store(value);
        return *this;
    }
    bool load() const { return Current().asked.load(); }
    void store(bool value) const;
    static RVStopToken &Current();
};

extern RVStopRequest stop_requested;

// Binds a job's stop token to the calling thread for the scope's life.
class RVStopScope {
public:
    explicit RVStopScope(const std::shared_ptr<RVStopToken> &token);
    ~RVStopScope();
    RVStopScope(const RVStopScope &) = delete;
    RVStopScope &operator=(const RVStopScope &) = delete;

private:
    std::shared_ptr<RVStopToken> mToken;
    RVStopToken *mOuter;
};

#endif
