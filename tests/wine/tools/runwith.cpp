// runwith: starts a program with an exact environment and working folder and
// exits with its exit status. Wine replaces the profile folders and PATH of
// every process started from Linux, so tests set them here instead.
//
//   runwith.exe [--env-file FILE] [--cwd DIR] [--timeout-ms N] [--std none|nul]
//               [--job NAME] [--wait-tree] [--cmdline TEXT] [--status-file FILE]
//               [--inherit-file FILE --handle-env NAME]
//               -- PROGRAM [ARGS...]
//
// The env file is UTF-8, one entry per line, lines separated by LF (a CR is
// refused). Starting from runwith's own environment:
//   NAME=VALUE   sets NAME to VALUE (everything after the first '=', verbatim)
//   NAME=        removes NAME, so the program sees it unset
//   NAME=<U+0001> (the value is the single control character 0x01)
//                sets NAME to the empty string
// Empty lines are ignored. Names compare without regard to case, as Windows
// does.
//
// The command line is PROGRAM in quotes followed by ARGS quoted the way the
// C runtime's parser undoes; --cmdline replaces it with TEXT verbatim.
// The program gets runwith's standard handles (or none / the null device with
// --std) and is started in a job object, named NAME with --job so uidriver
// can tell this run's windows from others. When runwith ends, whatever is
// still running in the job is killed; --wait-tree waits (within the timeout)
// for every process in the job, not only PROGRAM.
//
// --inherit-file creates FILE and lets the program inherit a handle to it
// (not as a standard handle); --handle-env sets NAME in the program's
// environment to that handle's value, in decimal, so that a stand-in further
// down can check that it did not inherit it too.
//
// Exit status: PROGRAM's; 124 when the timeout passed (the job is killed);
// 125 when PROGRAM could not be started or the arguments are wrong. Wine
// hands Linux only the low 8 bits, so --status-file also writes the whole
// status there, in decimal.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <algorithm>
#include <string>
#include <vector>

static int fail(const std::wstring &msg)
{
    fwprintf(stderr, L"runwith: %ls\n", msg.c_str());
    return 125;
}

// One argument as the C runtime's parser reads it back: backslashes are
// literal unless they precede a quote, so those (and trailing ones before
// the closing quote) are doubled.
static std::wstring quote_arg(const std::wstring &a)
{
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return a;
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

static bool read_utf8_file(const std::wstring &path, std::wstring *text)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    std::string bytes;
    char buf[4096];
    DWORD got;
    BOOL ok;
    while ((ok = ReadFile(h, buf, sizeof buf, &got, nullptr)) && got > 0)
        bytes.append(buf, got);
    CloseHandle(h);
    if (!ok)
        return false;
    text->clear();
    if (bytes.empty())
        return true;
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), (int)bytes.size(),
                                nullptr, 0);
    if (n <= 0)
        return false;
    text->resize(n);
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), (int)bytes.size(), &(*text)[0], n);
    return true;
}

static std::wstring name_of(const std::wstring &entry)
{
    // Skip the first character: names such as "=C:" begin with '='.
    return entry.substr(0, entry.find(L'=', 1));
}

static bool same_name(const std::wstring &a, const std::wstring &b)
{
    return CompareStringOrdinal(a.c_str(), (int)a.size(), b.c_str(), (int)b.size(), TRUE) ==
           CSTR_EQUAL;
}

// runwith's environment with the env file applied, as a CreateProcessW block.
static bool build_environment(const std::wstring &file, std::wstring *block, std::wstring *err)
{
    std::vector<std::wstring> entries;
    wchar_t *env = GetEnvironmentStringsW();
    for (const wchar_t *p = env; *p; p += wcslen(p) + 1)
        entries.push_back(p);
    FreeEnvironmentStringsW(env);

    if (!file.empty()) {
        std::wstring text;
        if (!read_utf8_file(file, &text)) {
            *err = L"cannot read env file (or it is not UTF-8): " + file;
            return false;
        }
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find(L'\n', pos);
            if (end == std::wstring::npos)
                end = text.size();
            std::wstring line = text.substr(pos, end - pos);
            pos = end + 1;
            if (line.empty())
                continue;
            size_t eq = line.find(L'=', 1);
            if (eq == std::wstring::npos || line.find(L'\r') != std::wstring::npos) {
                *err = L"bad env file line: " + line;
                return false;
            }
            std::wstring name = line.substr(0, eq), value = line.substr(eq + 1);
            entries.erase(std::remove_if(entries.begin(), entries.end(),
                                         [&](const std::wstring &e) {
                                             return same_name(name_of(e), name);
                                         }),
                          entries.end());
            if (value == L"\x01")
                entries.push_back(name + L"=");
            else if (!value.empty())
                entries.push_back(line);
        }
    }
    // Windows keeps the block sorted by name; some programs rely on it.
    std::sort(entries.begin(), entries.end(), [](const std::wstring &a, const std::wstring &b) {
        std::wstring x = name_of(a), y = name_of(b);
        return CompareStringOrdinal(x.c_str(), (int)x.size(), y.c_str(), (int)y.size(), TRUE) ==
               CSTR_LESS_THAN;
    });
    block->clear();
    for (const std::wstring &e : entries)
        *block += e + L'\0';
    *block += L'\0';
    return true;
}

static DWORD active_processes(HANDLE job)
{
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info = {};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                   nullptr))
        return 0;
    return info.ActiveProcesses;
}

static HANDLE inheritable(DWORD which)
{
    HANDLE h = GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE)
        SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return h;
}

int wmain(int argc, wchar_t **argv)
{
    std::wstring env_file, cwd, std_mode, job_name, cmdline, status_file, handle_env,
        inherit_file;
    bool have_cmdline = false, wait_tree = false;
    DWORD timeout = INFINITE;
    int i = 1;
    for (; i < argc; ++i) {
        std::wstring a = argv[i];
        if (a == L"--") {
            ++i;
            break;
        }
        if (a == L"--wait-tree") {
            wait_tree = true;
            continue;
        }
        if (i + 1 >= argc)
            return fail(L"missing value after " + a);
        std::wstring v = argv[++i];
        if (a == L"--env-file")
            env_file = v;
        else if (a == L"--cwd")
            cwd = v;
        else if (a == L"--timeout-ms")
            timeout = wcstoul(v.c_str(), nullptr, 10);
        else if (a == L"--std" && (v == L"none" || v == L"nul"))
            std_mode = v;
        else if (a == L"--job")
            job_name = v;
        else if (a == L"--cmdline")
            cmdline = v, have_cmdline = true;
        else if (a == L"--status-file")
            status_file = v;
        else if (a == L"--inherit-file")
            inherit_file = v;
        else if (a == L"--handle-env")
            handle_env = v;
        else
            return fail(L"unknown option " + a + L" " + v);
    }
    if (i >= argc)
        return fail(L"usage: runwith.exe [options] -- PROGRAM [ARGS...]");
    std::wstring program = argv[i];
    if (!have_cmdline) {
        cmdline = L"\"" + program + L"\"";
        for (++i; i < argc; ++i)
            cmdline += L" " + quote_arg(argv[i]);
    }

    // Left open until runwith ends; set before the environment block is
    // built from runwith's own environment.
    if (!inherit_file.empty()) {
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        HANDLE held = CreateFileW(inherit_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                                  CREATE_ALWAYS, 0, nullptr);
        if (held == INVALID_HANDLE_VALUE)
            return fail(L"cannot create " + inherit_file);
        if (!handle_env.empty())
            SetEnvironmentVariableW(handle_env.c_str(), std::to_wstring((INT_PTR)held).c_str());
    }

    std::wstring env, err;
    if (!build_environment(env_file, &env, &err))
        return fail(err);

    HANDLE job = CreateJobObjectW(nullptr, job_name.empty() ? nullptr : job_name.c_str());
    if (!job)
        return fail(L"cannot create job object " + job_name);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    // Breakaway is allowed so a program that asks for it behaves as it would
    // outside a job; such children are then not tracked.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    HANDLE nul = INVALID_HANDLE_VALUE;
    if (std_mode == L"nul") {
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &sa, OPEN_EXISTING, 0, nullptr);
        si.hStdInput = si.hStdOutput = si.hStdError = nul;
    } else if (std_mode.empty()) {
        si.hStdInput = inheritable(STD_INPUT_HANDLE);
        si.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
        si.hStdError = inheritable(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION pi = {};
    BOOL started = CreateProcessW(program.c_str(), &cmdline[0], nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, &env[0],
                                  cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
    DWORD start_error = GetLastError();
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (!started) {
        CloseHandle(job);
        return fail(L"cannot start " + program + L" (error " + std::to_wstring(start_error) +
                    L")");
    }
    // Assigned before it runs, so every process it starts is in the job too.
    AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);

    ULONGLONG deadline = GetTickCount64() + timeout;
    DWORD wait = WaitForSingleObject(pi.hProcess, timeout);
    while (wait == WAIT_OBJECT_0 && wait_tree && active_processes(job) > 0) {
        if (timeout != INFINITE && GetTickCount64() >= deadline)
            wait = WAIT_TIMEOUT;
        else
            Sleep(20);
    }
    DWORD code = 125;
    if (wait == WAIT_OBJECT_0) {
        GetExitCodeProcess(pi.hProcess, &code);
    } else {
        TerminateJobObject(job, 124);
        fwprintf(stderr, L"runwith: %ls still running after %lu ms, killed\n", program.c_str(),
                 timeout);
        code = 124;
    }
    CloseHandle(pi.hProcess);
    CloseHandle(job);
    if (!status_file.empty()) {
        HANDLE f = CreateFileW(status_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                               nullptr);
        std::string text = std::to_string(code) + "\n";
        DWORD written;
        if (f != INVALID_HANDLE_VALUE) {
            WriteFile(f, text.data(), (DWORD)text.size(), &written, nullptr);
            CloseHandle(f);
        }
    }
    return (int)code;
}
