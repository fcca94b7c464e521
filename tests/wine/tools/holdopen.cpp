// holdopen PATH READYFILE STOPFILE: keeps PATH open the way a running
// program's image is held (read access, sharing read only, so it can be
// neither written, renamed nor deleted), creates READYFILE once it holds it,
// and lets go when STOPFILE exists (or after two minutes, so a broken test
// cannot leave it behind).
#include <windows.h>

#include <stdio.h>

int wmain(int argc, wchar_t **argv)
{
    if (argc != 4) {
        fwprintf(stderr, L"usage: holdopen.exe PATH READYFILE STOPFILE\n");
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
    for (int waited = 0; waited < 120000; waited += 50) {
        if (GetFileAttributesW(argv[3]) != INVALID_FILE_ATTRIBUTES)
            break;
        Sleep(50);
    }
    CloseHandle(held);
    return 0;
}
