/* showbox CAPTION TEXT [STYLE]: shows one message box (STYLE as a number,
   e.g. 0x10 for an error icon) and exits with MessageBoxW's result, so the
   tests have a known box for uidriver to read and dismiss. */
#include <windows.h>
#include <stdlib.h>
#include <wchar.h>

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3 || argc > 4)
        return 125;
    UINT style = argc == 4 ? (UINT)wcstoul(argv[3], NULL, 0) : MB_OK;
    return MessageBoxW(NULL, argv[2], argv[1], style);
}
