/* tryrename SRC DST: moves SRC onto DST, replacing it, the way an update
   replaces a program file. Exits with the Windows error code (0 on success)
   so the tests can tell a sharing violation from other failures. */
#include <windows.h>

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3)
        return 87; /* ERROR_INVALID_PARAMETER */
    if (MoveFileExW(argv[1], argv[2], MOVEFILE_REPLACE_EXISTING))
        return 0;
    return (int)GetLastError();
}
