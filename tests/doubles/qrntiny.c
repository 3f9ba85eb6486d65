/* A tiny loadable library for the library-loading tests. */
int qrntiny_answer(void) { return 42; }

/* Stands for the agent's watchdog entry: counts its calls. */
int qrntiny_watchdog_calls = 0;
void BE_initializeAmWatchdogThread(void) { ++qrntiny_watchdog_calls; }
