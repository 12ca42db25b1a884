/* The child program of the Windows process tests; the first argument says what
 * to do:
 *   exit N          exit with code N
 *   echo            copy standard input to standard output
 *   spam N          write N bytes to each output stream, interleaved
 *   args            print each further argument on a line of its own
 *   env NAME        print the variable's value, or "<unset>"
 *   cwd             print the working folder
 *   sleep MS        sleep, then exit 0
 *   tree MS         start "sleep MS" as a child sharing the outputs, print its
 *                   process id, then sleep MS */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void PrintWide(const wchar_t* text) {
  char buffer[4096];
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, NULL, NULL);
  if (n > 0) fwrite(buffer, 1, (size_t)(n - 1), stdout);
  fputc('\n', stdout);
}

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 100;
  /* Lines end in "\n" alone, as the tests expect: text mode would add "\r". */
  _setmode(_fileno(stdout), _O_BINARY);
  const wchar_t* mode = argv[1];
  if (wcscmp(mode, L"exit") == 0 && argc > 2) return _wtoi(argv[2]);
  if (wcscmp(mode, L"echo") == 0) {
    char buffer[65536];
    DWORD n = 0;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE);
    while (ReadFile(in, buffer, sizeof buffer, &n, NULL) && n > 0) {
      DWORD written = 0;
      if (!WriteFile(out, buffer, n, &written, NULL)) return 1;
    }
    return 0;
  }
  if (wcscmp(mode, L"spam") == 0 && argc > 2) {
    long left = _wtol(argv[2]);
    char block[1000];
    memset(block, 'o', sizeof block);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
    while (left > 0) {
      DWORD chunk = left < (long)sizeof block ? (DWORD)left : (DWORD)sizeof block, written = 0;
      if (!WriteFile(out, block, chunk, &written, NULL) || !WriteFile(err, block, chunk, &written, NULL)) return 1;
      left -= (long)chunk;
    }
    return 0;
  }
  if (wcscmp(mode, L"args") == 0) {
    for (int i = 2; i < argc; ++i) PrintWide(argv[i]);
    return 0;
  }
  if (wcscmp(mode, L"env") == 0 && argc > 2) {
    wchar_t value[4096];
    const DWORD n = GetEnvironmentVariableW(argv[2], value, 4096);
    PrintWide(n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND ? L"<unset>" : value);
    return 0;
  }
  if (wcscmp(mode, L"cwd") == 0) {
    wchar_t folder[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, folder);
    PrintWide(folder);
    return 0;
  }
  if (wcscmp(mode, L"sleep") == 0 && argc > 2) {
    Sleep((DWORD)_wtoi(argv[2]));
    return 0;
  }
  if (wcscmp(mode, L"tree") == 0 && argc > 2) {
    wchar_t self[MAX_PATH], line[2 * MAX_PATH];
    GetModuleFileNameW(NULL, self, MAX_PATH);
    _snwprintf(line, 2 * MAX_PATH, L"\"%ls\" sleep %ls", self, argv[2]);
    STARTUPINFOW startup = {sizeof startup};
    PROCESS_INFORMATION info;
    if (!CreateProcessW(self, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &info)) return 2;
    printf("%lu\n", (unsigned long)info.dwProcessId);
    fflush(stdout);
    Sleep((DWORD)_wtoi(argv[2]));
    return 0;
  }
  return 100;
}
