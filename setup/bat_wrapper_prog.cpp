// The batch-then-executable wrapper program, installed under the name of the program it wraps.
#include "setup/bat_wrapper.h"

int main(int argc, char** argv) { return bat_wrapper_main(argc, argv); }
