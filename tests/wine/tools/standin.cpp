// standin: a recording stand-in that tests copy to where a program looks for
// another one (msedge.exe, rundll32.exe, powershell.exe, ...). It appends one
// JSON line describing how it was started to the file named by STANDIN_LOG,
// sleeps STANDIN_SLEEP_MS, and exits with STANDIN_EXIT. STANDIN_ENV may list
// variable names (separated by ';') whose values are recorded under "env",
// null when unset. STANDIN_HANDLE may hold a handle value (decimal) of the
// process that started the chain; "handle" then records whether that value
// is open here and, if so, the path of the file it names, so a test can tell
// a handle inherited by mistake.
//
// Built for the GUI subsystem: it is often started with no standard handles
// and must not need a console.
#include "jsonl.h"

#include <windows.h>
#include <winternl.h>

#include <stdlib.h>
#include <wchar.h>
#include <string>

// What a standard handle refers to. The null device is a character device
// without console modes; it is told apart from other character devices by
// its device type (FILE_DEVICE_NULL), which Windows and Wine both report.
static const char *handle_kind(HANDLE h)
{
    if (h == nullptr || h == INVALID_HANDLE_VALUE)
        return "none";
    DWORD mode;
    if (GetConsoleMode(h, &mode))
        return "console";
    switch (GetFileType(h)) {
    case FILE_TYPE_DISK:
        return "file";
    case FILE_TYPE_PIPE:
        return "pipe";
    case FILE_TYPE_CHAR: {
        typedef NTSTATUS(NTAPI * QueryVolume)(HANDLE, IO_STATUS_BLOCK *, void *, ULONG, ULONG);
        auto query = (QueryVolume)(void *)GetProcAddress(GetModuleHandleW(L"ntdll.dll"),
                                                         "NtQueryVolumeInformationFile");
        struct {
            ULONG type, characteristics;
        } device = {};
        IO_STATUS_BLOCK io;
        const ULONG device_information_class = 4; // FileFsDeviceInformation
        if (query && query(h, &io, &device, sizeof device, device_information_class) >= 0 &&
            device.type == FILE_DEVICE_NULL)
            return "nul";
        return "char";
    }
    default:
        return "unknown";
    }
}

// {"open":..., "path":...} for a handle value as this process sees it.
static std::string handle_record(HANDLE h)
{
    DWORD flags;
    if (!GetHandleInformation(h, &flags))
        return "{\"open\":false,\"path\":null}";
    wchar_t path[32768];
    DWORD n = GetFinalPathNameByHandleW(h, path, 32768, FILE_NAME_NORMALIZED);
    return std::string("{\"open\":true,\"path\":") +
           (n > 0 && n < 32768 ? json_str(std::wstring(path, n)) : "null") + "}";
}

static long long env_number(const wchar_t *name, long long fallback)
{
    bool present;
    std::wstring v = env_var(name, &present);
    return present && !v.empty() ? wcstoll(v.c_str(), nullptr, 0) : fallback;
}

int wmain(int argc, wchar_t **argv)
{
    long long start = now_ms();

    wchar_t exe[32768];
    DWORD n = GetModuleFileNameW(nullptr, exe, 32768);
    wchar_t cwd[32768];
    DWORD c = GetCurrentDirectoryW(32768, cwd);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    GetStartupInfoW(&si);

    std::string rec = "{\"exe\":" + json_str(std::wstring(exe, n)) + ",\"argv\":[";
    for (int i = 0; i < argc; ++i)
        rec += (i ? "," : "") + json_str(argv[i]);
    rec += "],\"cmdline\":" + json_str(GetCommandLineW());
    rec += ",\"cwd\":" + json_str(std::wstring(cwd, c));
    rec += ",\"startf\":" + std::to_string(si.dwFlags);
    rec += ",\"show\":" + std::to_string(si.wShowWindow);
    rec += ",\"stdin\":\"" + std::string(handle_kind(GetStdHandle(STD_INPUT_HANDLE))) + "\"";
    rec += ",\"stdout\":\"" + std::string(handle_kind(GetStdHandle(STD_OUTPUT_HANDLE))) + "\"";
    rec += ",\"stderr\":\"" + std::string(handle_kind(GetStdHandle(STD_ERROR_HANDLE))) + "\"";
    rec += ",\"pid\":" + std::to_string(GetCurrentProcessId());

    bool listed;
    std::wstring names = env_var(L"STANDIN_ENV", &listed);
    if (listed) {
        rec += ",\"env\":{";
        size_t pos = 0;
        bool first = true;
        while (pos <= names.size()) {
            size_t end = names.find(L';', pos);
            if (end == std::wstring::npos)
                end = names.size();
            std::wstring name = names.substr(pos, end - pos);
            pos = end + 1;
            if (name.empty())
                continue;
            bool present;
            std::wstring value = env_var(name.c_str(), &present);
            rec += (first ? "" : ",") + json_str(name) + ":" + (present ? json_str(value) : "null");
            first = false;
        }
        rec += "}";
    }

    long long handle = env_number(L"STANDIN_HANDLE", -1);
    if (handle >= 0)
        rec += ",\"handle\":" + handle_record((HANDLE)(INT_PTR)handle);

    long long sleep_ms = env_number(L"STANDIN_SLEEP_MS", 0);
    if (sleep_ms > 0)
        Sleep((DWORD)sleep_ms);

    rec += ",\"start_ms\":" + std::to_string(start);
    rec += ",\"end_ms\":" + std::to_string(now_ms()) + "}";
    bool logged;
    std::wstring log = env_var(L"STANDIN_LOG", &logged);
    if (logged && !log.empty() && !append_line(log, rec))
        return 126;
    return (int)(UINT)env_number(L"STANDIN_EXIT", 0);
}
