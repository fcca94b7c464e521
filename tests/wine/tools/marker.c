/* marker.dll: copied under the names of system DLLs to wherever a planted
   DLL could be picked up. When a process loads it, it leaves a file beside
   itself, "<its own path>.<process id>.loaded", holding the loading
   process's executable path, and then refuses to stay loaded, so that the
   process goes on as though the DLL had not been found. */
#include <windows.h>

static void leave_mark(HINSTANCE self)
{
    wchar_t dll[32768], exe[32768], mark[32800];
    DWORD n = GetModuleFileNameW(self, dll, 32768);
    DWORD m = GetModuleFileNameW(NULL, exe, 32768);
    if (n == 0 || n >= 32768 || m == 0 || m >= 32768)
        return;
    /* No wsprintfW: that would tie the marker to user32. */
    wchar_t digits[16];
    int d = 0;
    for (DWORD pid = GetCurrentProcessId(); d == 0 || pid; pid /= 10)
        digits[d++] = (wchar_t)(L'0' + pid % 10);
    DWORD at = 0;
    for (DWORD i = 0; i < n; ++i)
        mark[at++] = dll[i];
    mark[at++] = L'.';
    while (d)
        mark[at++] = digits[--d];
    for (const wchar_t *s = L".loaded"; *s; ++s)
        mark[at++] = *s;
    mark[at] = 0;
    HANDLE h = CreateFileW(mark, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return;
    DWORD written;
    WriteFile(h, exe, m * sizeof(wchar_t), &written, NULL);
    CloseHandle(h);
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    leave_mark(self);
    return FALSE;
}
