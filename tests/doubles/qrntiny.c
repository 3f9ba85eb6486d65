/* A tiny loadable library for the library-loading tests. */
int qrntiny_answer(void) { return 42; }
