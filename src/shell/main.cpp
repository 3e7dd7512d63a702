#include "online/install_helper.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
  // The installer helper starts nothing of the studio.
  if (vade::online::is_install_helper(argc, argv)) return vade::online::run_install_helper(argc, argv);
  return vade::shell::run(argc, argv);
}
