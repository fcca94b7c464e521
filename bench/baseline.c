/* The benchmark's baseline: a Windows GUI program that does nothing but exit. */
#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command, int show)
{
    (void)instance, (void)previous, (void)command, (void)show;
    return 0;
}
