#include "ui/RVQTaskStatus.h"

#include <cstdio>
#include <string>

#include "base/TaskProgress.h"
#include "librv_src/librv/core/RVNameCodec.h"

// Engine strings are in the local 8-bit code page, which is UTF-8 here.
RVQTaskStatus::RVQTaskStatus(QObject *parent) : QObject(parent), mProgress(&task_progress)
{
    mProgress->SetStageText("正在分解任务...");
}

double RVQTaskStatus::progressFraction() const
{
    return mProgress->GetFraction();
}

QString RVQTaskStatus::stageText() const
{
    std::string text;
    {
        // Held while the fraction takes done, then total.
        boost::mutex::scoped_lock lock(mProgress->stage_mutex);
        char percent[64];
        snprintf(percent, sizeof(percent), "(%g%%)", mProgress->GetFraction() * 100);
        text = mProgress->stage_text + percent;
    }
    return QString::fromStdString(text);
}

QString RVQTaskStatus::currentItemText() const
{
    std::string item;
    {
        boost::mutex::scoped_lock lock(mProgress->item_mutex);
        item = mProgress->current_item;
    }
    return QString::fromStdString(ReplaceHiddenNameChars(item));
}
