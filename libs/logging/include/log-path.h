#pragma once

#include <string>

// Full UTF-8 path of a log file in the per-user local application-data folder; the
// folder is created when missing. Throws std::runtime_error when a name is missing.
std::string getLogPath(const char* folderName, const char* fileName);
