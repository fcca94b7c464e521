// uidriver: reads and dismisses message boxes.
//
//   uidriver.exe LOGFILE [--hold-ms N] [--hold-until FILE] [--timeout-ms N]
//                [--stop STOPFILE] [--job NAME]
//
// Every 50 ms it looks for visible top-level dialogs (class "#32770"). For
// each new one it appends a JSON line to LOGFILE:
//   {"caption":..., "text":..., "buttons":["OK"], "icon":true, "pid":...,
//    "exe":..., "time_ms":...}
// waits --hold-ms (time for a screenshot), or with --hold-until until FILE
// exists (a test holding a box up for as long as it needs), then presses
// OK, and closes the box if it is still there two seconds later. With --job only boxes of
// processes in that job object (see runwith --job) are handled, so parallel
// tests sharing a Wine desktop leave each other's boxes alone. It stops when
// STOPFILE exists (exit 0) or after --timeout-ms, default 120000 (exit 3).
#include "jsonl.h"

#include <windows.h>

#include <stdlib.h>
#include <wchar.h>
#include <string>
#include <vector>

static std::wstring window_text(HWND h)
{
    int n = GetWindowTextLengthW(h);
    std::wstring s(n + 1, L'\0');
    n = GetWindowTextW(h, &s[0], n + 1);
    s.resize(n > 0 ? n : 0);
    return s;
}

static std::wstring class_of(HWND h)
{
    wchar_t name[256];
    int n = GetClassNameW(h, name, 256);
    return std::wstring(name, n > 0 ? n : 0);
}

struct Box {
    HWND hwnd;
    std::vector<HWND> children;
};

static BOOL CALLBACK add_child(HWND h, LPARAM lp)
{
    reinterpret_cast<Box *>(lp)->children.push_back(h);
    return TRUE;
}

static BOOL CALLBACK add_dialog(HWND h, LPARAM lp)
{
    if (IsWindowVisible(h) && class_of(h) == L"#32770")
        reinterpret_cast<std::vector<HWND> *>(lp)->push_back(h);
    return TRUE;
}

static bool is_icon_static(HWND h)
{
    return class_of(h) == L"Static" &&
           (GetWindowLongW(h, GWL_STYLE) & SS_TYPEMASK) == SS_ICON;
}

// The message box's parts. The text control has id 0xFFFF on Windows and in
// Wine, the icon control's id differs (0x14 on Windows, 0x440 in Wine), so
// the icon is found by its SS_ICON style instead. Wine's icon handles cannot
// be read from another process, so only its presence is reported.
static std::string describe(HWND hwnd, DWORD pid)
{
    Box box = {hwnd, {}};
    EnumChildWindows(hwnd, add_child, reinterpret_cast<LPARAM>(&box));
    std::wstring text;
    bool have_text = false, icon = false;
    std::string buttons;
    HWND text_control = GetDlgItem(hwnd, 0xFFFF);
    if (text_control) {
        text = window_text(text_control);
        have_text = true;
    }
    for (HWND c : box.children) {
        if (!IsWindowVisible(c))
            continue;
        std::wstring cls = class_of(c);
        if (cls == L"Button") {
            buttons += (buttons.empty() ? "" : ",") + json_str(window_text(c));
        } else if (is_icon_static(c)) {
            icon = icon || SendMessageW(c, STM_GETICON, 0, 0) != 0;
        } else if (cls == L"Static" && !have_text) {
            text = window_text(c);
            have_text = true;
        }
    }
    std::wstring exe;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process) {
        wchar_t path[32768];
        DWORD n = 32768;
        if (QueryFullProcessImageNameW(process, 0, path, &n))
            exe.assign(path, n);
        CloseHandle(process);
    }
    return "{\"caption\":" + json_str(window_text(hwnd)) + ",\"text\":" + json_str(text) +
           ",\"buttons\":[" + buttons + "],\"icon\":" + (icon ? "true" : "false") +
           ",\"pid\":" + std::to_string(pid) + ",\"exe\":" + json_str(exe) +
           ",\"time_ms\":" + std::to_string(now_ms()) + "}";
}

static bool in_job(HANDLE job, DWORD pid)
{
    // Wine's IsProcessInJob wants full query access; limited access fails.
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!process)
        return false;
    BOOL result = FALSE;
    IsProcessInJob(process, job, &result);
    CloseHandle(process);
    return result != FALSE;
}

struct Seen {
    HWND hwnd;
    ULONGLONG pressed_at;
    bool closed;
};

static bool exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2)
        return 2;
    std::wstring log = argv[1], stop, job_name, hold_until;
    DWORD hold = 0, timeout = 120000;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::wstring a = argv[i];
        if (a == L"--hold-ms")
            hold = wcstoul(argv[i + 1], nullptr, 10);
        else if (a == L"--hold-until")
            hold_until = argv[i + 1];
        else if (a == L"--timeout-ms")
            timeout = wcstoul(argv[i + 1], nullptr, 10);
        else if (a == L"--stop")
            stop = argv[i + 1];
        else if (a == L"--job")
            job_name = argv[i + 1];
        else
            return 2;
    }

    HANDLE job = nullptr;
    std::vector<Seen> seen;
    ULONGLONG deadline = GetTickCount64() + timeout;
    while (GetTickCount64() < deadline) {
        if (!stop.empty() && exists(stop)) {
            if (job)
                CloseHandle(job);
            return 0;
        }
        // runwith may create the job after uidriver has started.
        if (!job_name.empty() && !job)
            job = OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, job_name.c_str());

        for (size_t i = 0; i < seen.size();) {
            Seen &s = seen[i];
            if (!IsWindow(s.hwnd)) {
                seen.erase(seen.begin() + i);
                continue;
            }
            if (!s.closed && GetTickCount64() - s.pressed_at > 2000) {
                PostMessageW(s.hwnd, WM_CLOSE, 0, 0);
                s.closed = true;
            }
            ++i;
        }

        std::vector<HWND> dialogs;
        EnumWindows(add_dialog, reinterpret_cast<LPARAM>(&dialogs));
        for (HWND d : dialogs) {
            bool known = false;
            for (const Seen &s : seen)
                known = known || s.hwnd == d;
            DWORD pid = 0;
            GetWindowThreadProcessId(d, &pid);
            if (known || (!job_name.empty() && (!job || !in_job(job, pid))))
                continue;
            append_line(log, describe(d, pid));
            if (hold)
                Sleep(hold);
            while (!hold_until.empty() && !exists(hold_until) && GetTickCount64() < deadline)
                Sleep(50);
            PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                         (LPARAM)GetDlgItem(d, IDOK));
            seen.push_back({d, GetTickCount64(), false});
        }
        Sleep(50);
    }
    if (job)
        CloseHandle(job);
    return 3;
}
