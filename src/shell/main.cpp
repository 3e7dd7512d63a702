#include "shell/startup.h"

int main(int argc, char** argv) { return vade::shell::run(argc, argv); }
