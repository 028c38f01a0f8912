/*
 * Turns error and warning texts into console lines and levelled debug messages, and remembers
 * errors for the thread that raised them. Error stores the bare text in a thread-local list, then,
 * like Warning, adds a prefix and passes the line to PrintToConsole, Report or both, as the flags
 * ask. Report and the LogAtLevel functions compare their level with log_level before they call
 * WriteDebugLog, which hands the text to the hook if one is set.
 */
#include "base/RVError.h"

#include <iostream>

#include "base/DebugLog.h"

int log_level = 0;
DebugLog debug_log;
const std::string debug_log_file_name = "Debug.Log";

static DebugLogHook debug_log_hook = nullptr;

DebugLogHook SetDebugLogHook(DebugLogHook hook)
{
    DebugLogHook old = debug_log_hook;
    debug_log_hook = hook;
    return old;
}

bool DebugLogWanted(int level)
{
    return debug_log_hook != nullptr && log_level <= level;
}

// The level is passed on but not tested here, so a direct caller must apply log_level itself, for
// instance through DebugLogWanted.
void WriteDebugLog(std::string text, int level)
{
    if (debug_log_hook)
        debug_log_hook(text, level);
}

namespace {

// Enough to name a cause; an engine that reports every unreadable record
// must not grow the list without bound.
const size_t kKeptErrors = 8;
thread_local std::vector<std::string> thread_errors;

void KeepThreadError(const std::string &text)
{
    for (const std::string &kept : thread_errors)
        if (kept == text)
            return;
    if (thread_errors.size() < kKeptErrors)
        thread_errors.push_back(text);
    else
        thread_errors.back() = text;
}

} // namespace

std::vector<std::string> RVError::TakeThreadErrors()
{
    std::vector<std::string> taken;
    // Swapping with an empty vector clears the list, so the next call returns only errors raised
    // after this one.
    taken.swap(thread_errors);
    return taken;
}

void RVError::Error(const std::string &text, bool console, bool report, RVReportKind kind)
{
    KeepThreadError(text);
    const std::string line = "ERROR:" + text;
    if (console)
        PrintToConsole(kind, line);
    if (report)
        Report(kind, line);
}

void RVError::Warning(const std::string &text, bool console, bool report, RVReportKind kind)
{
    const std::string line = "Warning:" + text;
    if (console)
        PrintToConsole(kind, line);
    if (report)
        Report(kind, line);
}

void RVError::Report(RVReportKind kind, const std::string &text)
{
    const char *header;
    int level;
    switch (kind) {
    case RV_REPORT_ERROR:
        header = "Report an error:";
        level = 4;
        break;
    case RV_REPORT_WARNING:
        header = "Report an warning:";
        level = 3;
        break;
    case RV_REPORT_LOG:
        header = "Log from RVError:";
        level = 2;
        break;
    default:
        header = "Undefined report from RVError:";
        level = 1;
        break;
    }
    if (log_level <= level)
        WriteDebugLog(header + text, level);
}

void RVError::PrintToConsole(RVReportKind, const std::string &text)
{
    std::cout << text << std::endl;
}

static void log_at(int level, const std::string &text)
{
    if (log_level > level)
        return;
    WriteDebugLog(text, level);
}

void LogAtLevel1(const std::string &text) { log_at(1, text); }
void LogAtLevel2(const std::string &text) { log_at(2, text); }
void LogAtLevel3(const std::string &text) { log_at(3, text); }
void LogAtLevel4(const std::string &text) { log_at(4, text); }
void LogAtLevel5(const std::string &text) { log_at(5, text); }
