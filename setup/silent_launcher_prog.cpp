// The silent install and uninstall launcher program.
#include "setup/silent_launcher.h"

int main(int argc, char** argv) { return silent_launcher_main(argc, argv); }
