/*
 * Converts strings between UTF-8 and UTF-16 and turns Windows error codes into readable text. Both
 * conversions call the system twice, first to measure and then to fill. An error message flows
 * from lastError through errorMessage and systemMessage to messageIn, whose UTF-16 result comes
 * back through narrow.
 */
#include "platform/win32/strings.h"

#include <windows.h>

#include "platform/win32/handles.h"

namespace win32 {

namespace {

struct LocalText {
  wchar_t* text = nullptr;
  LocalText() = default;
  LocalText(const LocalText&) = delete;
  LocalText& operator=(const LocalText&) = delete;
  // LocalFree accepts null, so a failed FormatMessageW needs no special case.
  ~LocalText() { LocalFree(text); }
};

std::string messageIn(unsigned long code, DWORD language) {
  LocalText buffer;
  // With ALLOCATE_BUFFER the system stores a new buffer's address through this argument, hence the
  // cast of a pointer to a pointer. IGNORE_INSERTS leaves markers such as %1 in place, as no
  // arguments are supplied for them.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer.text), 0, nullptr);
  if (length == 0) return {};
  std::string message = narrow(buffer.text, length);
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) message.pop_back();
  return message;
}

}  // namespace

bool toWide(const std::string& utf8, std::wstring& out) {
  out.clear();
  if (utf8.find('\0') != std::string::npos) return false;
  // MultiByteToWideChar treats a length of 0 as an error, so empty text is settled here.
  if (utf8.empty()) return true;
  const int size = static_cast<int>(utf8.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  out.resize(static_cast<std::size_t>(length));
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, &out[0], length);
  return true;
}

std::string narrow(const wchar_t* w, std::size_t length) {
  if (length == 0) return {};
  const int size = static_cast<int>(length);
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, w, size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, size, &out[0], bytes, nullptr, nullptr);
  return out;
}

std::string systemMessage(unsigned long code) {
  std::string message = messageIn(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  // English may not be installed; language 0 lets the system search its own order of languages.
  if (message.empty()) message = messageIn(code, 0);
  // Appended, not `"..." + std::to_string(code)`: see errorMessage.
  if (message.empty()) message.append("winapi error #").append(std::to_string(code));
  return message;
}

std::string errorMessage(const char* op, const std::string& subject, unsigned long code) {
  // Appended rather than `text + systemMessage(code)`: a temporary on the
  // right of + is inserted into, which with GCC 13 and later reaches the
  // library's prebuilt string code and with it the exception runtime.
  std::string message = std::string(op) + " " + subject + ": ";
  message += systemMessage(code);
  return message;
}

// Call it straight after the failed call, because another Windows call in between may replace the
// code.
std::string lastError(const char* op, const std::string& path) {
  return errorMessage(op, path, GetLastError());
}

}  // namespace win32
