// Everything the program asks of the operating system, as plain functions on
// UTF-8 strings. platform/win32 implements it for Windows; platform/fake is a
// recording stand-in that lets the behaviour run in host unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Empty on success; otherwise the text that reaches the user.
using Error = std::string;

// An open file. Only the value returned by a successful open is valid.
using File = std::intptr_t;

// Makes the system folder the only place that DLLs are loaded from by
// default, so that a DLL planted in the download folder or the current folder
// never runs inside the program. Called first, before anything loads a DLL.
void loadLibrariesFromSystemFolderOnly();

// The process's argument vector, the program's own name first (may be empty).
std::vector<std::string> arguments();

// Full path of the running executable.
Error executablePath(std::string& path);

// Value of an environment variable; "" when unset.
std::string environmentVariable(const std::string& name);

// The user's home folder; "" when the system cannot give one.
std::string homeFolder();

// Absolute, cleaned form of `path` against the current folder.
Error fullPath(const std::string& path, std::string& absolute);

// Creates `path` and every missing parent; an existing folder is fine.
Error makeFolders(const std::string& path, int mode);

// Status of `path`, following links. An error when nothing can be seen there.
Error pathStatus(const std::string& path, bool& isFolder);

Error openForReading(const std::string& path, File& file);
// Opens for reading and writing, created if missing, truncated if present.
Error createForWriting(const std::string& path, int mode, File& file);
// Reads up to `size` bytes; `got` is 0 at the end of the file.
Error readFile(File file, const std::string& path, char* buffer, std::size_t size,
               std::size_t& got);
Error writeFile(File file, const std::string& path, const char* data, std::size_t size);
// Writes the file's data through to the disk; a failure is worded as a write's.
Error flushFile(File file, const std::string& path);
Error closeFile(File file, const std::string& path);
// Moves `from` to `to`, replacing `to` if it exists.
Error renameReplacing(const std::string& from, const std::string& to);

// Starts `program` (a path, or a bare name looked up along PATH) with `args`.
// Its standard streams are the null device; it inherits no handle of ours.
Error startProcess(const std::string& program, const std::vector<std::string>& args, bool hidden);
// The same, then waits for it without a time limit and gives its exit status.
Error runProcess(const std::string& program, const std::vector<std::string>& args, bool hidden,
                 std::uint32_t& exitStatus);

// Modal message box with an OK button and the information icon.
void messageBox(const std::string& title, const std::string& text);

Error writeStandardOutput(const std::string& text);

[[noreturn]] void exitProcess(int code);

}  // namespace platform
