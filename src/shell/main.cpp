#include <cstdio>
#include <cstring>
#include <string>

#include "shell/app_info.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s %s\n", std::string(vade::shell::kProductName).c_str(),
                  std::string(vade::shell::kVersion).c_str());
      return 0;
    }
  }
  std::fprintf(stderr, "%s %s: the studio window is not built yet; try --version\n",
               std::string(vade::shell::kProductName).c_str(),
               std::string(vade::shell::kVersion).c_str());
  return 1;
}
