// Pulls the icon file's bytes in as they are, so they live in one place only.
#include "assets/logo_icon.h"

#if defined(_WIN32)
#define VELMOR_RODATA ".section .rdata,\"dr\"\n"
#else
#define VELMOR_RODATA ".section .rodata\n"
#endif

// clang-format off
__asm__(VELMOR_RODATA
        ".globl logoIcon\n"
        ".globl logoIconEnd\n"
        ".balign 16\n"
        "logoIcon:\n"
        ".incbin \"" VELMOR_ICON_FILE "\"\n"
        "logoIconEnd:\n"
        ".byte 0\n"
        ".text\n");
// clang-format on
