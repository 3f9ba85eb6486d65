/* A library that exports the module loader's entry points, linked by morvexdep.so so that they
   are reachable from it only through a dependency. */
static void* table[42];
__attribute__((visibility("default"))) int MORVEX_DllVersionCompatibilityFunc(const char* version) { (void)version; return 1; }
__attribute__((visibility("default"))) void* MORVEX_DllGetCaps(void) { return table; }
__attribute__((visibility("default"))) void* MORVEX_DllAPIHandle(void) { return table; }
