// The engine's error log and its debug-level gate.
#ifndef RV_RVERROR_H
#define RV_RVERROR_H

#include <string>
#include <vector>

// Debug messages of level N are produced only while log_level <= N.
extern int log_level;

// Any other value of the type (it holds every int) is reported as undefined.
enum RVReportKind : int { RV_REPORT_ERROR = 0, RV_REPORT_WARNING = 1, RV_REPORT_LOG = 2 };

class RVError {
public:
    static void Error(const std::string &text, bool console, bool report, RVReportKind kind);
    static void Warning(const std::string &text, bool console, bool report, RVReportKind kind);
    static void Report(RVReportKind kind, const std::string &text);
    static void PrintToConsole(RVReportKind kind, const std::string &text);
    // The texts given to Error on the calling thread since its last call,
    // without repeats: the first few and the latest, so that a worker can
    // say why its run failed. Empties the thread's list.
    static std::vector<std::string> TakeThreadErrors();
};

void LogAtLevel1(const std::string &text);
void LogAtLevel2(const std::string &text);
void LogAtLevel3(const std::string &text);
void LogAtLevel4(const std::string &text);
void LogAtLevel5(const std::string &text);

// Debug sink. It accepts every text and writes nothing; the hook lets tests
// observe what reaches it.
void WriteDebugLog(std::string text, int level);
typedef void (*DebugLogHook)(const std::string &text, int level);
DebugLogHook SetDebugLogHook(DebugLogHook hook);
// Whether a debug message of level would reach anyone: callers skip building
// costly texts that nothing receives.
bool DebugLogWanted(int level);

#endif
