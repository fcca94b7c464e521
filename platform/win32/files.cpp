// File system operations; every failure is worded "op path: system message".
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/handles.h"
#include "platform/win32/strings.h"

namespace platform {

namespace {

// A path holding a NUL names no file; it is refused rather than cut short.
Error widePath(const char* op, const std::string& path, std::wstring& out) {
  if (win32::toWide(path, out)) return {};
  return win32::errorMessage(op, path, ERROR_INVALID_NAME);
}

bool isFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates the folder after its parents; false with the last error set.
bool createFolderTree(const std::wstring& path) {
  // Tries the folder itself first and climbs only when a parent is missing, so existing ancestors
  // are not touched. For "C:\a\b" without "C:\a", the first call fails, the recursion makes
  // "C:\a", and the retry makes "b".
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  DWORD code = GetLastError();
  // The same code is given when a plain file holds the name, which must remain a failure.
  if (code == ERROR_ALREADY_EXISTS && isFolder(path)) return true;
  const std::size_t cut = path.find_last_of(L"\\/");
  if (code == ERROR_PATH_NOT_FOUND && cut != std::wstring::npos && cut > 0) {
    // A parent that cannot be made keeps its own cause as the last error.
    if (!createFolderTree(path.substr(0, cut))) return false;
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    code = GetLastError();
    // The folder may exist by now: for "C:\a\b\" the recursion already made "C:\a\b", and another
    // process may have been quicker.
    if (code == ERROR_ALREADY_EXISTS && isFolder(path)) return true;
  }
  // isFolder may have replaced the last error, and makeFolders words its message from it, so the
  // original cause is put back.
  SetLastError(code);
  return false;
}

// `file` is set only on success, and the caller must then pass it to closeFile, as no owner object
// holds it. Full sharing lets others read, write, rename or delete the file while it is open.
Error openFile(const char* op, const std::string& path, DWORD access, DWORD disposition,
               File& file) {
  std::wstring w;
  Error error = widePath(op, path, w);
  if (!error.empty()) return error;
  HANDLE handle =
      CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return win32::lastError(op, path);
  file = reinterpret_cast<File>(handle);
  return {};
}

HANDLE handleOf(File file) { return reinterpret_cast<HANDLE>(file); }

}  // namespace

Error fullPath(const std::string& path, std::string& absolute) {
  std::wstring w;
  // GetFullPathNameW fails on an empty string, so an empty path stands for the current folder.
  Error error = widePath("fullpath", path.empty() ? "." : path, w);
  if (!error.empty()) return error;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(w.c_str(), static_cast<DWORD>(buffer.size()), &buffer[0], nullptr);
    if (length == 0) return win32::lastError("fullpath", path);
    // A result that fits is counted without its NUL, one that does not fit with it. A
    // 300-character path first returns 301 for the 260 buffer; after the resize, 300 < 301 ends
    // the loop.
    if (length < buffer.size()) {
      absolute = win32::narrow(buffer.data(), length);
      return {};
    }
    buffer.resize(length);
  }
}

Error makeFolders(const std::string& path, int) {
  std::wstring w;
  Error error = widePath("mkdir", path, w);
  if (!error.empty()) return error;
  if (!createFolderTree(w)) return win32::lastError("mkdir", path);
  return {};
}

// Access 0 asks for metadata only, so the file need not be readable, and
// FILE_FLAG_BACKUP_SEMANTICS is what allows a folder to be opened. `folder` keeps its old value on
// failure.
Error pathStatus(const std::string& path, bool& folder) {
  std::wstring w;
  Error error = widePath("stat", path, w);
  if (!error.empty()) return error;
  // Opening the path itself (not its attributes) follows links to the target.
  win32::FileHandle handle(
      CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!handle.valid() || !GetFileInformationByHandle(handle.value, &info))
    return win32::lastError("stat", path);
  folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return {};
}

Error openForReading(const std::string& path, File& file) {
  return openFile("open", path, GENERIC_READ, OPEN_EXISTING, file);
}

Error createForWriting(const std::string& path, int, File& file) {
  return openFile("open", path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, file);
}

Error readFile(File file, const std::string& path, char* buffer, std::size_t size,
               std::size_t& got) {
  DWORD read = 0;
  // ReadFile takes a 32-bit count. A plain cast would turn 4 GiB into 0, which reads nothing and
  // looks like the end of the file. A call may therefore give less than `size`; only `got` == 0
  // marks the end.
  const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (!ReadFile(handleOf(file), buffer, chunk, &read, nullptr))
    return win32::lastError("read", path);
  got = read;
  return {};
}

Error writeFile(File file, const std::string& path, const char* data, std::size_t size) {
  // Advances by what was really written, so short writes and sizes above the 1 GiB chunk are
  // completed. A size of 0 succeeds without a call; after a failure, earlier chunks stay in the
  // file.
  while (size > 0) {
    DWORD written = 0;
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!WriteFile(handleOf(file), data, chunk, &written, nullptr))
      return win32::lastError("write", path);
    data += written;
    size -= written;
  }
  return {};
}

Error flushFile(File file, const std::string& path) {
  // FlushFileBuffers needs a handle with write access, such as createForWriting gives.
  if (!FlushFileBuffers(handleOf(file))) return win32::lastError("write", path);
  return {};
}

Error closeFile(File file, const std::string& path) {
  if (!CloseHandle(handleOf(file))) return win32::lastError("close", path);
  return {};
}

Error renameReplacing(const std::string& from, const std::string& to) {
  const std::string both = from + " " + to;
  std::wstring wideFrom, wideTo;
  if (!win32::toWide(from, wideFrom) || !win32::toWide(to, wideTo))
    return win32::errorMessage("rename", both, ERROR_INVALID_NAME);
  // Scanners and indexers open a freshly written file for a moment; a refusal
  // with these codes is waited out for 1.55 s in all before it counts.
  for (DWORD wait = 50;; wait *= 2) {
    if (MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    const DWORD code = GetLastError();
    // Sleeps of 50, 100, 200, 400 and 800 ms allow six attempts; the next wait, 1600, ends the
    // loop. Any other code returns at once, since waiting would not cure it.
    if (wait > 800 || (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION))
      return win32::lastError("rename", both);
    Sleep(wait);
  }
}

}  // namespace platform
