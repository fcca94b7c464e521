// A recording stand-in for platform/platform.h: an in-memory file system,
// environment and process table, so the behaviour runs in host unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace fake {

struct Process {
  std::string program;
  std::vector<std::string> args;
  bool hidden;
  bool waited;
};

struct State {
  std::vector<std::string> arguments;
  std::string executablePath;
  bool executablePathFails = false;
  std::map<std::string, std::string> environment;
  std::string home;
  std::string currentFolder = "C:\\cwd";
  // Keyed by the case-folded absolute path.
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
  // Bare program names that the PATH lookup finds.
  std::set<std::string> onPath;
  // Awareness declarations this system lacks, named as the log names them,
  // e.g. "SetProcessDpiAwarenessContext(-4)"; by default it has them all.
  std::set<std::string> lacks;
  // "op path" (e.g. "rename C:\a.tmp", "start C:\x.exe") → the system message.
  std::map<std::string, std::string> failures;
  // Exit status of a waited-for process; 0 when unset.
  std::function<std::uint32_t(const Process&)> exitStatus;
  // Every operation in order, e.g. "create C:\a.tmp", "run powershell",
  // "declare SetProcessDPIAware()".
  std::vector<std::string> log;
  std::vector<Process> processes;
  std::vector<std::pair<std::string, std::string>> messages;  // title, text
  std::string standardOutput;
};

// Thrown by exitProcess so that a test can catch a process end.
struct Exit {
  int code;
};

State& state();
void reset();

// Case-folded absolute key of a path, as the stand-in's file system uses it.
std::string key(const std::string& path);
void addFile(const std::string& path, const std::string& content);
void addFolder(const std::string& path);
bool hasFile(const std::string& path);
std::string fileContent(const std::string& path);
// Open handles that were never closed.
std::size_t openFileCount();

}  // namespace fake
