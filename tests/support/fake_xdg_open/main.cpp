// A stand-in for xdg-open: appends its arguments, one per line, followed by
// a line "--", to the file named by FAKE_XDG_OPEN_LOG, and exits 0.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* log = std::getenv("FAKE_XDG_OPEN_LOG");
  if (log == nullptr) return 2;
  std::FILE* f = std::fopen(log, "a");
  if (f == nullptr) return 3;
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fprintf(f, "--\n");
  std::fclose(f);
  return 0;
}
