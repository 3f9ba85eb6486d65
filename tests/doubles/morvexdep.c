/* A module that exports none of the loader's entry points itself; its dependency does. */
int MORVEX_DllVersionCompatibilityFunc(const char* version);
int morvexdep_answer(void) { return MORVEX_DllVersionCompatibilityFunc("1.0"); }
