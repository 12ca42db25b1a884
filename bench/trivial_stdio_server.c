/* The floor for the stdio benchmarks: answers every line with one fixed reply. */
#include <stdio.h>
#include <string.h>

int main(void) {
  char line[1 << 16];
  while (fgets(line, sizeof line, stdin) != NULL) {
    if (strspn(line, " \r\n\t") == strlen(line)) continue;
    fputs("{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n", stdout);
    fflush(stdout);
  }
  return 0;
}
