/*
 * Forwards configuration reads to one process-wide set of replaceable functions, falling back to 6
 * (not found) or 0 (not SaaS). Each call loads the atomic pointer once, so its null checks and the
 * call itself see the same set.
 */
#include "runtime/core/param_hook.h"

#include <atomic>

namespace {
std::atomic<const ParamHooks*> g_hooks{nullptr};
}  // namespace

void param_hook_install(const ParamHooks* hooks) { g_hooks.store(hooks); }

int param_hook_get(const char* table, const char* key, char* value, int size) {
    const ParamHooks* h = g_hooks.load();
    if (h == nullptr || h->get == nullptr) return 6;
    return h->get(table, key, value, size);
}

int param_hook_subtable_get(const char* table, const char* section, const char* key, char* value, int size) {
    const ParamHooks* h = g_hooks.load();
    if (h == nullptr || h->subtable_get == nullptr) return 6;
    return h->subtable_get(table, section, key, value, size);
}

int param_hook_is_saas_on() {
    const ParamHooks* h = g_hooks.load();
    if (h == nullptr || h->is_saas_on == nullptr) return 0;
    return h->is_saas_on();
}
