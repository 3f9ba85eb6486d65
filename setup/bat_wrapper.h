// The batch-then-executable wrapper: installed under another program's name, it runs
// "<base>.bat" when one of its first two arguments is "ALL" and then "<base>_old.exe", passing
// its arguments to both, and ends with the last exit code.
#pragma once

// The process exit code: the batch file's when it failed, else the program's; 255 when a
// command could not be started.
int bat_wrapper_main(int argc, char** argv);
