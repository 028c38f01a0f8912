/*
 * Holds the progress figures of the running task and works out which stop request the calling
 * thread obeys. The setters change one field each under its own mutex, and GetFraction locks both
 * counters while progress_fraction turns them into a truncated share. A stop request resolves
 * through thread_stop: inside an RVStopScope with a token it is the job's, elsewhere the
 * process-wide one. The C functions at the end pass their calls on to task_progress and
 * stop_requested, and turn null texts into empty ones.
 */
#include "base/TaskProgress.h"

TaskProgress task_progress __attribute__((init_priority(101)));
RVStopRequest stop_requested;

static RVStopToken &process_stop()
{
    static RVStopToken token;
    return token;
}

static thread_local RVStopToken *thread_stop = nullptr;

RVStopToken &RVStopRequest::Current()
{
    return thread_stop != nullptr ? *thread_stop : process_stop();
}

void RVStopRequest::store(bool value) const
{
    if (value)
        Current().Request();
    else if (thread_stop == nullptr)
        process_stop().asked = false;
}

RVStopScope::RVStopScope(const std::shared_ptr<RVStopToken> &token) : mToken(token), mOuter(thread_stop)
{
    // An empty token binds nothing, so the stop request of the enclosing scope stays in force.
    if (mToken)
        thread_stop = mToken.get();
}

RVStopScope::~RVStopScope()
{
    thread_stop = mOuter;
}

void TaskProgress::SetDone(uint64_t value)
{
    boost::mutex::scoped_lock lock(done_mutex);
    done = value;
}

void TaskProgress::AddDone(uint64_t amount)
{
    boost::mutex::scoped_lock lock(done_mutex);
    done += amount;
}

void TaskProgress::SetTotal(uint64_t value)
{
    boost::mutex::scoped_lock lock(total_mutex);
    total = value;
}

void TaskProgress::SetStageText(const std::string &text)
{
    boost::mutex::scoped_lock lock(stage_mutex);
    stage_text = text;
}

void TaskProgress::SetCurrentItem(const std::string &text)
{
    boost::mutex::scoped_lock lock(item_mutex);
    current_item = text;
}

double TaskProgress::GetFraction()
{
    // Two locks are held at once here; other code that takes both must keep this order, or two
    // threads could block each other.
    boost::mutex::scoped_lock lock_done(done_mutex);
    boost::mutex::scoped_lock lock_total(total_mutex);
    return progress_fraction(done, total);
}

// The truncation is done in integers: in floating point 29/100*100 is
// 28.999..., which would show as 0.28.
double progress_fraction(uint64_t done, uint64_t total)
{
    if (total == 0)
        return 1.0;
    const double q = static_cast<double>(done) / static_cast<double>(total);
    if (q < 1e-9)
        return 0.0;
    // d = trunc(total / done), at least 1 here; done > 0 since q >= 1e-9.
    const uint64_t d = total / done;
    uint64_t scale = 100;
    // Example: 1 of 300 gives d = 300 and scale = 1000; 1000 / 300 is cut to 3, and the result is
    // 0.003.
    if (d > 99) {
        scale = 1;
        for (uint64_t v = d; v != 0; v /= 10)
            scale *= 10;
    }
    // trunc(done * scale / total) without overflow of done * scale.
    const unsigned __int128 scaled =
        static_cast<unsigned __int128>(done) * scale / total;
    return static_cast<double>(static_cast<uint64_t>(scaled)) /
           static_cast<double>(scale);
}

extern "C" {

int task_get_stop(void)
{
    return stop_requested ? 1 : 0;
}

void task_set_stop(int flag)
{
    stop_requested = (flag != 0);
}

void task_set_stage_text(const char *text)
{
    task_progress.SetStageText(text ? std::string(text) : std::string());
}

void task_set_current_item(const char *text)
{
    task_progress.SetCurrentItem(text ? std::string(text) : std::string());
}

void task_set_total(uint64_t value)
{
    task_progress.SetTotal(value);
}

void task_set_done(uint64_t value)
{
    task_progress.SetDone(value);
}

} // extern "C"
