#pragma once

#include <string>
#include <system_error>

// Full UTF-8 path of a log file in the per-user local application-data folder; the
// folder is created when missing. Throws std::runtime_error when a name is missing.
std::string getLogPath(const char* folderName, const char* fileName);

// Creates `folder` and any missing parents; the system's reason when it cannot
// (std::error_code's message), nothing when the folder is there.
std::error_code createLogFolder(const std::string& folder);
