/* The benchmark's baselines. With no argument: a Windows GUI program that
 * does nothing but exit. With a program path as its argument: the least a
 * launcher can do, which is to start that program (not waiting) and exit. */
#include <windows.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command, int show)
{
    (void)instance, (void)previous, (void)show;
    if (command && *command) {
        /* measure.exe quotes every argument. */
        if (*command == L'"') {
            command++;
            command[lstrlenW(command) - 1] = 0;
        }
        STARTUPINFOW si = {sizeof si};
        PROCESS_INFORMATION pi;
        if (!CreateProcessW(command, NULL, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi))
            return 1;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    return 0;
}
