// An enrichment plug-in as a WASI command built from C. It reads the request
// ({"args": ..., "op": ...}) on standard input and answers:
//   request: a GET of the indicator's value when that is an http address
//            (with the tenant's secret as a header), else no request;
//   parse:   a summary with the response's status, malicious when the body
//            holds the word "malicious";
//   scan:    whether the file system can be reached at all.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char in[1 << 20];

// The text of the first "key":"..." (without escapes) after `from`.
static void text_field(const char* from, const char* key, char* out, size_t cap) {
  char pat[64];
  snprintf(pat, sizeof pat, "\"%s\":\"", key);
  out[0] = 0;
  const char* p = strstr(from, pat);
  if (!p) return;
  p += strlen(pat);
  size_t n = 0;
  while (p[n] && p[n] != '"' && n + 1 < cap) n++;
  memcpy(out, p, n);
  out[n] = 0;
}

int main(void) {
  size_t n = fread(in, 1, sizeof in - 1, stdin);
  in[n] = 0;
  char op[32], value[2048];
  text_field(in, "op", op, sizeof op);
  text_field(in, "value", value, sizeof value);
  if (strcmp(op, "scan") == 0) {
    FILE* f = fopen("/etc/passwd", "r");
    DIR* d = opendir(".");
    printf("{\"opened\":%s}\n", f || d ? "true" : "false");
    return 0;
  }
  if (strcmp(op, "request") == 0) {
    if (strncmp(value, "http", 4) == 0) {
      printf("{\"url\":\"%s\",\"method\":\"GET\",\"headers\":{\"Key\":\"$SECRET\"}}\n", value);
    } else {
      printf("{}\n");
    }
    return 0;
  }
  if (strcmp(op, "parse") == 0) {
    const char* resp = strstr(in, "\"response\":");
    const char* st = resp ? strstr(resp, "\"status\":") : NULL;
    const char* last = st;
    while (last && (last = strstr(last + 1, "\"status\":")) != NULL) st = last;
    long status = st ? strtol(st + 9, NULL, 10) : -1;
    int malicious = resp && strstr(resp, "malicious") != NULL;
    printf("{\"summary\":\"c module saw status %ld\",\"malicious\":%s,\"data\":{\"status\":%ld}}\n", status,
           malicious ? "true" : "false", status);
    return 0;
  }
  fprintf(stderr, "unknown op %s\n", op);
  return 1;
}
