// Starting programs: by their resolved full path only, with the standard
// streams on the null device and no other handle of ours inherited.
#include <windows.h>

#include <vector>

#include "platform/command_line.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "platform/win32/handles.h"
#include "platform/win32/strings.h"

namespace platform {

namespace {

std::vector<std::string> split(const std::string& s, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = s.find(separator, start)) != std::string::npos; start = at + 1)
    parts.push_back(s.substr(start, at - start));
  parts.push_back(s.substr(start));
  return parts;
}

std::string unquoted(const std::string& element) {
  if (element.size() >= 2 && element.front() == '"' && element.back() == '"')
    return element.substr(1, element.size() - 2);
  return element;
}

bool isFile(const std::string& p) {
  std::wstring w;
  if (!win32::toWide(p, w)) return false;
  const DWORD attributes = GetFileAttributesW(w.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string extensionOf(const std::string& name) {
  const std::size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? std::string() : text::foldCase(name.substr(dot));
}

// The names to try in one folder: the name itself when it already ends in an
// executable extension, then the name with each extension.
std::vector<std::string> candidateNames(const std::string& name,
                                        const std::vector<std::string>& extensions) {
  std::vector<std::string> names;
  for (const std::string& extension : extensions)
    if (!extension.empty() && extensionOf(name) == text::foldCase(extension)) names.push_back(name);
  for (const std::string& extension : extensions)
    if (!extension.empty()) names.push_back(name + extension);
  return names;
}

// A folder that is empty, relative or the current one would let whatever
// sits in the current (often the download) folder run in the program's place.
bool isCurrentFolder(const std::string& folder, const std::string& current) {
  std::string absolute;
  return !path::isAbsolute(folder) || !fullPath(folder, absolute).empty() ||
         text::equalIgnoringCase(path::clean(absolute), path::clean(current));
}

Error findAlongPath(const std::string& name, std::string& found) {
  std::string extensions = environmentVariable("PATHEXT");
  // Appended: assigning a char pointer links the prebuilt string code.
  if (extensions.empty()) extensions.append(".COM;.EXE;.BAT;.CMD");
  std::string current;
  fullPath(".", current);
  const std::vector<std::string> names = candidateNames(name, split(extensions, ';'));
  for (const std::string& element : split(environmentVariable("PATH"), ';')) {
    const std::string folder = unquoted(element);
    for (const std::string& candidate : names) {
      const std::string p = path::join({folder, candidate});
      if (!isFile(p)) continue;
      if (isCurrentFolder(folder, current))
        return "start " + name + ": refused " + p + ", found through the current folder";
      found = p;
      return {};
    }
  }
  return win32::errorMessage("start", name, ERROR_FILE_NOT_FOUND);
}

// Only real executables: a script would be run through cmd.exe, whose own
// parsing of the command line our quoting does not guard against.
Error resolveProgram(const std::string& program, std::string& resolved) {
  resolved = program;
  Error error;
  if (program.find_first_of("\\/:") == std::string::npos) error = findAlongPath(program, resolved);
  if (!error.empty()) return error;
  const std::string extension = extensionOf(resolved);
  if (extension != ".exe" && extension != ".com")
    return "start " + resolved + ": not an executable program";
  return {};
}

struct AttributeList {
  std::vector<char> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list) DeleteProcThreadAttributeList(list);
  }
};

// Limits inheritance to `*handle`, which serves as all three streams.
bool inheritOnly(AttributeList& attributes, HANDLE* handle) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attributes.storage.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.storage.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
  attributes.list = list;
  return UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle,
                                   sizeof(HANDLE), nullptr, nullptr);
}

Error start(const std::string& program, const std::vector<std::string>& args, bool hidden,
            win32::KernelHandle& process) {
  std::string resolved;
  Error error = resolveProgram(program, resolved);
  if (!error.empty()) return error;
  std::wstring application, commandLine;
  if (!win32::toWide(resolved, application) ||
      !win32::toWide(commandline::build(resolved, args), commandLine))
    return win32::errorMessage("start", program, ERROR_INVALID_PARAMETER);

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win32::FileHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                    0, nullptr));
  AttributeList attributes;
  if (!nul.valid() || !inheritOnly(attributes, &nul.value))
    return win32::lastError("start", program);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | (hidden ? STARTF_USESHOWWINDOW : 0);
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = startup.StartupInfo.hStdOutput = startup.StartupInfo.hStdError =
      nul.value;
  startup.lpAttributeList = attributes.list;
  // A console program started hidden gets no console window at all.
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | (hidden ? CREATE_NO_WINDOW : 0);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(application.c_str(), &commandLine[0], nullptr, nullptr, TRUE, flags, nullptr,
                      nullptr, &startup.StartupInfo, &info))
    return win32::lastError("start", resolved);
  win32::KernelHandle thread(info.hThread);
  process.value = info.hProcess;
  return {};
}

}  // namespace

Error startProcess(const std::string& program, const std::vector<std::string>& args, bool hidden) {
  win32::KernelHandle process;
  return start(program, args, hidden, process);
}

Error runProcess(const std::string& program, const std::vector<std::string>& args, bool hidden,
                 std::uint32_t& exitStatus) {
  win32::KernelHandle process;
  Error error = start(program, args, hidden, process);
  if (!error.empty()) return error;
  DWORD status = 0;
  if (WaitForSingleObject(process.value, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.value, &status))
    return win32::lastError("wait", program);
  exitStatus = status;
  return {};
}

}  // namespace platform
