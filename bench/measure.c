/* Times whole Windows processes from the inside of Wine, so that Wine's own
 * start-up from Linux is not counted: each run is CreateProcess to exit.
 *   measure.exe ROUNDS WARMUP PROGRAM_A ARGS_A... ::: PROGRAM_B ARGS_B...
 * Runs A and B alternately (WARMUP pairs first, not reported), and prints one
 * line per run: "<A|B> <wall microseconds> <peak working set bytes>". The
 * programs get this process's environment and the null device as their
 * standard streams; what they start themselves is not waited for. The peak
 * working set is sampled every millisecond while each run lasts. */
#include <windows.h>
#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static void append_quoted(wchar_t *line, const wchar_t *arg)
{
    /* The benchmark's own arguments are plain (no quotes, no trailing backslash). */
    wcscat(line, L" \"");
    wcscat(line, arg);
    wcscat(line, L"\"");
}

static int run_once(wchar_t **argv, int argc, LONGLONG *micros, SIZE_T *peak)
{
    wchar_t line[8192] = L"";
    for (int i = 0; i < argc; i++)
        append_quoted(line, argv[i]);
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &sa, OPEN_EXISTING, 0, NULL);
    STARTUPINFOW si = {sizeof si};
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nul;
    PROCESS_INFORMATION pi;
    LARGE_INTEGER freq, t0, t1;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&t0);
    BOOL ok = CreateProcessW(argv[0], line + 1, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi);
    if (ok) {
        /* The counters are gone once the process has ended, so the peak is
         * sampled while it runs; the system keeps the peak itself. */
        *peak = 0;
        do {
            PROCESS_MEMORY_COUNTERS pmc = {sizeof pmc};
            if (GetProcessMemoryInfo(pi.hProcess, &pmc, sizeof pmc) && pmc.PeakWorkingSetSize > *peak)
                *peak = pmc.PeakWorkingSetSize;
        } while (WaitForSingleObject(pi.hProcess, 1) == WAIT_TIMEOUT);
        QueryPerformanceCounter(&t1);
        DWORD code = 1;
        if (GetExitCodeProcess(pi.hProcess, &code) && code != 0)
            fwprintf(stderr, L"measure: %ls exited with %lu\n", argv[0], code), ok = FALSE;
        *micros = (t1.QuadPart - t0.QuadPart) * 1000000 / freq.QuadPart;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(nul);
    return ok;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 6)
        return fwprintf(stderr, L"usage: measure ROUNDS WARMUP A... ::: B...\n"), 2;
    int rounds = _wtoi(argv[1]), warmup = _wtoi(argv[2]);
    int split = 3;
    while (split < argc && wcscmp(argv[split], L":::") != 0)
        split++;
    if (split >= argc - 1)
        return fwprintf(stderr, L"measure: missing ::: B\n"), 2;
    for (int r = 0; r < warmup + rounds; r++) {
        for (int which = 0; which < 2; which++) {
            wchar_t **args = which ? argv + split + 1 : argv + 3;
            int count = which ? argc - split - 1 : split - 3;
            LONGLONG micros = 0;
            SIZE_T peak = 0;
            if (!run_once(args, count, &micros, &peak))
                return fwprintf(stderr, L"measure: cannot start %ls (%lu)\n", args[0], GetLastError()), 1;
            if (r >= warmup)
                printf("%c %lld %llu\n", which ? 'B' : 'A', micros, (unsigned long long)peak);
        }
    }
    return 0;
}
