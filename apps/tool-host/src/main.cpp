#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kestrova-tool-host %s\n", KESTROVA_VERSION);
    return 0;
  }
  std::fprintf(stderr, "kestrova-tool-host: 尚未构建完成。\n");
  return 1;
}
