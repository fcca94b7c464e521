// holdopen PATH READYFILE STOPFILE [MS [AFTERFILE]]: keeps PATH open the way
// a running program's image is held (read access, sharing read only, so it
// can be neither written, renamed nor deleted), creates READYFILE once it
// holds it, and lets go when STOPFILE exists (or after two minutes, so a
// broken test cannot leave it behind). With MS it also lets go MS
// milliseconds after it took hold or, given AFTERFILE, after that file
// appeared.
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

int wmain(int argc, wchar_t **argv)
{
    if (argc < 4 || argc > 6) {
        fwprintf(stderr, L"usage: holdopen.exe PATH READYFILE STOPFILE [MS [AFTERFILE]]\n");
        return 2;
    }
    HANDLE held = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        fwprintf(stderr, L"holdopen: cannot open %ls (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (ready == INVALID_HANDLE_VALUE) {
        fwprintf(stderr, L"holdopen: cannot create %ls (error %lu)\n", argv[2], GetLastError());
        CloseHandle(held);
        return 1;
    }
    CloseHandle(ready);
    const ULONGLONG start = GetTickCount64(), never = ~0ULL;
    const ULONGLONG ms = argc >= 5 ? wcstoul(argv[4], nullptr, 10) : never;
    const wchar_t *after = argc == 6 ? argv[5] : nullptr;
    ULONGLONG release = after || ms == never ? never : start + ms;
    for (ULONGLONG now = start; now - start < 120000 && now < release; now = GetTickCount64()) {
        if (GetFileAttributesW(argv[3]) != INVALID_FILE_ATTRIBUTES)
            break;
        if (after && release == never && GetFileAttributesW(after) != INVALID_FILE_ATTRIBUTES)
            release = now + ms;
        Sleep(5);
    }
    CloseHandle(held);
    return 0;
}
