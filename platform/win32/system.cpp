// Process identity, environment, message boxes and standard output.
#include <windows.h>

#include <wchar.h>

#include "platform/dpi.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"
#include "platform/win32/strings.h"
#include "platform/win32/system.h"

// The C runtime's own parser, the same one that our children use.
struct _startupinfo;
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expandWildcards,
                              _startupinfo* info);

namespace {

using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);

// Looked up, not imported: a system without it must still start the program.
// Where it is missing, LoadLibraryExW's search flags are missing too.
SetDefaultDllDirectoriesFunction setDefaultDllDirectories() {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  return reinterpret_cast<SetDefaultDllDirectoriesFunction>(reinterpret_cast<void*>(
      kernel32 ? GetProcAddress(kernel32, "SetDefaultDllDirectories") : nullptr));
}

// Loads a DLL from the system folder only, never from the program's folder.
HMODULE loadSystemLibrary(const wchar_t* name, bool searchFlags) {
  if (searchFlags) {
    const HMODULE library = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library) return library;
  }
  // Without the flags: its full path, and its own imports looked for beside it.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const UINT length = GetSystemDirectoryW(&path[0], static_cast<UINT>(path.size()));
    if (length == 0) return nullptr;
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(length);
  }
  path += L'\\';
  path += name;
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// False only where user32 lacks the call, or refuses its context as unknown.
bool declare(HMODULE user32, const dpi::Declaration& declaration) {
  void* const call = reinterpret_cast<void*>(GetProcAddress(user32, declaration.function));
  if (!call) return false;
  if (!declaration.context) {
    reinterpret_cast<BOOL(WINAPI*)()>(call)();
    return true;
  }
  return reinterpret_cast<BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT)>(call)(
             reinterpret_cast<DPI_AWARENESS_CONTEXT>(declaration.context)) ||
         GetLastError() != ERROR_INVALID_PARAMETER;
}

}  // namespace

namespace win32 {

void messageBox(const std::string& title, const std::string& text, bool searchFlags) {
  using MessageBoxFunction = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  // Loaded at the moment of need, from the system folder only: never from
  // the folder that the program was downloaded to.
  Library user32(loadSystemLibrary(L"user32.dll", searchFlags));
  if (!user32.valid()) return;
  // Before the first window, or the system draws the box at 96 DPI and
  // stretches it. Looked up at each box, like the box itself.
  dpi::declareAware([&](const dpi::Declaration& d) { return declare(user32.value, d); });
  auto show = reinterpret_cast<MessageBoxFunction>(
      reinterpret_cast<void*>(GetProcAddress(user32.value, "MessageBoxW")));
  if (!show) return;
  std::wstring wideTitle, wideText;
  const bool titleOk = toWide(title, wideTitle);
  const bool textOk = toWide(text, wideText);
  show(nullptr, textOk ? wideText.c_str() : nullptr, titleOk ? wideTitle.c_str() : nullptr,
       MB_OK | MB_ICONINFORMATION);
}

}  // namespace win32

namespace platform {

void loadLibrariesFromSystemFolderOnly() {
  const SetDefaultDllDirectoriesFunction setDefault = setDefaultDllDirectories();
  if (setDefault && setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32)) return;
  // The next best: at least the current folder leaves the search.
  SetDllDirectoryW(L"");
}

std::vector<std::string> arguments() {
  int argc = 0;
  wchar_t** argv = nullptr;
  wchar_t** env = nullptr;
  int newMode = 0;
  std::vector<std::string> args;
  if (__wgetmainargs(&argc, &argv, &env, 0, reinterpret_cast<_startupinfo*>(&newMode)) < 0 || !argv)
    return args;
  for (int i = 0; i < argc; ++i) args.push_back(win32::narrow(argv[i], wcslen(argv[i])));
  return args;
}

Error executablePath(std::string& path) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, &buffer[0], static_cast<DWORD>(buffer.size()));
    if (length == 0) return win32::lastError("locate", "executable");
    if (length < buffer.size()) {
      path = win32::narrow(buffer.data(), length);
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string environmentVariable(const std::string& name) {
  std::wstring w;
  if (!win32::toWide(name, w)) return {};
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(w.c_str(), &value[0], static_cast<DWORD>(value.size()));
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
    if (length < value.size()) {
      return win32::narrow(value.data(), length);
    }
    value.resize(length);
  }
}

std::string homeFolder() { return environmentVariable("USERPROFILE"); }

void messageBox(const std::string& title, const std::string& text) {
  win32::messageBox(title, text, setDefaultDllDirectories() != nullptr);
}

Error writeStandardOutput(const std::string& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE ||
      !WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
    return win32::lastError("write", "standard output");
  return {};
}

void exitProcess(int code) { ExitProcess(static_cast<UINT>(code)); }

}  // namespace platform
