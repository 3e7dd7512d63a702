#include "update/install_helper.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
  // The installer helper starts nothing of the studio.
  if (vade::update::is_install_helper(argc, argv)) return vade::update::run_install_helper(argc, argv);
  return vade::shell::run(argc, argv);
}
