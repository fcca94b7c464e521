// UTF-8 <-> UTF-16 at the system boundary; nothing else sees UTF-16.
#pragma once

#include <cstddef>
#include <string>

namespace win32 {

// False when `utf8` holds a NUL, which no Windows string can carry.
bool toWide(const std::string& utf8, std::wstring& wide);
std::string narrow(const wchar_t* wide, std::size_t length);

// The system's text for an error code, "winapi error #N" where it has none.
std::string systemMessage(unsigned long code);
// "op subject: message" for an error code.
std::string errorMessage(const char* op, const std::string& subject, unsigned long code);
// "op path: message" for the calling thread's last error.
std::string lastError(const char* op, const std::string& path);

}  // namespace win32
