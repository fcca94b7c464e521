// Small helpers shared by the test tools that write JSON lines: string
// escaping, the environment, the clock, and appending one line to a log that
// several processes may be writing at the same time.
#pragma once

#include <windows.h>

#include <stddef.h>
#include <string>

// A JSON string literal (quotes included) holding s, in UTF-8. A lone
// surrogate is kept as a \u escape so nothing in the input is lost.
inline std::string json_str(const std::wstring &s)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4)
                out += hex[(c >> sh) & 15];
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | (c >> 18));
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out + "\"";
}

// The value of an environment variable; *present tells unset from empty.
inline std::wstring env_var(const wchar_t *name, bool *present = nullptr)
{
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    bool found = n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    if (present)
        *present = found;
    if (n == 0)
        return std::wstring();
    std::wstring v(n, L'\0');
    n = GetEnvironmentVariableW(name, &v[0], n);
    v.resize(n);
    return v;
}

// Wall clock in milliseconds since 1970, comparable with Python's time.time().
inline long long now_ms()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULONGLONG t = ((ULONGLONG)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    return (long long)((t - 116444736000000000ULL) / 10000);
}

// Appends line plus "\n" with one write. Writers take an exclusive lock on
// the file and write at its end: Wine's append-only access is not atomic
// across processes and loses lines. The open is retried for a while in case
// something holds the file without sharing it.
inline bool append_line(const std::wstring &path, const std::string &line)
{
    std::string data = line + "\n";
    for (int attempt = 0; attempt < 100; ++attempt) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD err = GetLastError();
            if (err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED &&
                err != ERROR_LOCK_VIOLATION)
                return false;
            Sleep(20);
            continue;
        }
        OVERLAPPED whole = {};
        bool ok = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
        if (ok) {
            LARGE_INTEGER size;
            OVERLAPPED at = {};
            DWORD written = 0;
            ok = GetFileSizeEx(h, &size);
            at.Offset = size.LowPart;
            at.OffsetHigh = (DWORD)size.HighPart;
            ok = ok && WriteFile(h, data.data(), (DWORD)data.size(), &written, &at) &&
                 written == data.size();
            UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole);
        }
        CloseHandle(h);
        return ok;
    }
    return false;
}
