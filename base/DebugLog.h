// The debug-log object behind WriteDebugLog. Its stream is never opened.
#ifndef RV_DEBUGLOG_H
#define RV_DEBUGLOG_H

#include <fstream>
#include <string>

struct DebugLog {
    std::string pending;
    std::ofstream stream;
};

extern DebugLog debug_log;
extern const std::string debug_log_file_name;

#endif
