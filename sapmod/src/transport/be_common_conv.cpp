/*
 * Converts text between UTF-8 and Latin-1 and finds the locales that belong to an SAP language.
 * The two conversion locales are shared by the process: the first conversion creates them under
 * the critical section, later ones find g_initialised set and skip the lock.
 * BE_COMMON_release_required_locales takes them down again. The encoding record and the conversion
 * code do not use this pair: the first gets locales of its own, the second is looked up through
 * the accounts file and a parameter table.
 */
#include "transport/be_common_conv.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/be_common.h"
#include "transport/be_container_access.h"
#include "common/be_trace.h"
#include "runtime/core/gm_param.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_locale.h"

namespace {

// Set as the last step of the initialisation, so a thread that reads true also sees both locale
// pointers filled.
std::atomic<bool> g_initialised{false};
plat::Locale* g_utf8 = nullptr;
plat::Locale* g_latin1 = nullptr;

}  // namespace

int BE_SAPR3_GC_init(const char* agent_dir) {
    char dir[2100];
    // This directory is only checked here; GC_init gets agent_dir itself. A null agent_dir checks
    // \exe\locale without a folder in front.
    std::snprintf(dir, sizeof dir, "%s\\exe\\locale", agent_dir != nullptr ? agent_dir : "");
    // The kit reads its locale data from that directory: without it there is nothing to use.
    if (!plat::is_dir(dir) || GC_init(agent_dir) != 1) {
        BE_TRACE(4, "%s: Failed to initialize GC library. searched for locales at: '%s'", __func__, dir);
        return 2;
    }
    return 1;
}

int BE_COMMON_init_required_locales() {
    static const char* const kWho = "BE_COMMON_init_required_locales";
    // Needed although the conversion tests the flag too: a thread that waited for the lock while
    // another one initialised must not create the locales a second time.
    if (g_initialised.load()) {
        BE_TRACE(4, "%s: Required locales already initialized - nothing to do", kWho);
        return 1;
    }
    char agent_dir[2000] = {};
    BE_COMMON_get_agent_dir(agent_dir);
    if (BE_SAPR3_GC_init(agent_dir) != 1) {
        BE_TRACE(4, "%s: Failed to init GC", kWho);
        return 2;
    }
    g_utf8 = createLocaleByName(".UTF-8");
    if (g_utf8 == nullptr) {
        BE_TRACE(4, "%s: Cannot create '%s' locale", kWho, ".UTF-8");
        GC_release();
        return 2;
    }
    g_latin1 = createLocaleByName(".Latin1");
    if (g_latin1 == nullptr) {
        BE_TRACE(4, "%s: Cannot create '%s' locale", kWho, ".Latin1");
        // Undone in reverse order, the locale before the kit, with the flag still false, so a
        // later call can start from the beginning.
        if (plat::locale_release(g_utf8, 0) != 0) BE_TRACE(4, "%s: Cannot release '%s' locale", kWho, ".UTF-8");
        g_utf8 = nullptr;
        GC_release();
        return 2;
    }
    g_initialised.store(true);
    return 1;
}

void BE_COMMON_release_required_locales() {
    static const char* const kWho = "BE_COMMON_release_required_locales";
    if (!g_initialised.load()) {
        BE_TRACE(4, "%s: Required locales are not initialized - nothing to release", kWho);
        return;
    }
    if (plat::locale_release(g_utf8, 0) != 0) BE_TRACE(4, "%s: Cannot release '%s' locale", kWho, ".UTF-8");
    g_utf8 = nullptr;
    if (plat::locale_release(g_latin1, 0) != 0) BE_TRACE(4, "%s: Cannot release '%s' locale", kWho, ".Latin1");
    g_latin1 = nullptr;
    GC_release();
    g_initialised.store(false);
}

int BE_COMMON_convert_UTF8_Latin1(const char* input, char* output, int output_size, int direction) {
    static const char* const kWho = "BE_COMMON_convert_UTF8_Latin1";
    if (!g_initialised.load()) {
        if (LockCriticalSection() != 0) {
            BE_TRACE(4, "%s: Could not lock critical section", kWho);
            return 2;
        }
        int rc = BE_COMMON_init_required_locales();
        // A failed unlock is traced and does not change the outcome, which is that of the
        // initialisation.
        if (UnLockCriticalSection() != 0) BE_TRACE(4, "%s: Could not unlock critical section", kWho);
        if (rc != 1) return 2;
    }
    plat::Locale* source;
    plat::Locale* target;
    if (direction == 1) {
        source = g_utf8;
        target = g_latin1;
    } else if (direction == 2) {
        source = g_latin1;
        target = g_utf8;
    } else {
        BE_TRACE(4, "%s: Invalid direction %d", kWho, direction);
        return 2;
    }
    if (input == nullptr || output == nullptr || output_size <= 0) return 2;
    // The target comes before the source here. The length given leaves out the terminating null,
    // and a negative result is the failure.
    long n = plat::convert_string(target, output, output_size, source, input, static_cast<long>(std::strlen(input)), 8);
    if (n < 0) {
        BE_TRACE(4, "%s: failed to convert string", kWho);
        return 2;
    }
    return 1;
}

int BE_COMMON_getEncodingInfo(GC_encoding_info* info, const char* sap_locale) {
    static const char* const kWho = "BE_COMMON_getEncodingInfo";
    if (sap_locale == nullptr || sap_locale[0] == '\0' || info == nullptr) {
        BE_TRACE(4, "%s: Error: No value for SAPLocaleName.", kWho);
        return 2;
    }
    // Cleared before the mode is tested, so Latin-1 mode returns 1 with null locales in the
    // record.
    std::memset(info, 0, sizeof *info);
    if (isI18nDefined() == 0) {
        BE_TRACE(4, "%s: Using Latin1 mode, no encoding will be applied", kWho);
        return 1;
    }
    // A UTF-16 name leaves application_locale null and is still a success. A failure does not end
    // the steps, so a record returned with 2 may hold some locales.
    int rc = 1;
    info->agent_locale = createLocaleByName(".UTF-8");
    if (info->agent_locale == nullptr) {
        rc = 2;
    } else if (std::strstr(sap_locale, "UTF-16") == nullptr) {
        info->application_locale = createLocaleByName(sap_locale);
        if (info->application_locale == nullptr) rc = 2;
    }
    int error = 0;
    info->current_locale = plat::locale_get("", plat::kLocaleCurrent, &error);
    if (info->current_locale == nullptr) rc = 2;
    return rc;
}

int BE_COMMON_get_GCconvert_code_from_account_file(char* code, const char* account, AttrList* request) {
    static const char* const kWho = "BE_COMMON_get_GCconvert_code_from_account_file";
    if (code == nullptr) return 2;
    char lang[991] = {};
    ULVError err{};
    int rc = BE_COMMON_get_value_from_AccountFile(request, account, "SAPR3-LANG", lang, 990, &err);
    if (rc == 1) return err.code == 0 ? 6 : 2;   // code 0: the account is not in the file
    if (rc != 0 || lang[0] == '\0') return 2;
    char value[GM_PARAM_DLIST_ENTRY_MAX + 1] = {};
    if (GM_PARAM_get_sized("GC_SAP_LOCALE", lang, value, sizeof value) != 1) {
        BE_TRACE(4, "%s: Couldn't find %s in %s file, no conversion will be performed for sysout", kWho, lang,
                 "GC_SAP_LOCALE");
        return 2;
    }
    const char* comma = std::strchr(value, ',');
    if (comma == nullptr) {
        BE_TRACE(4, "%s: No conversion code after a comma in '%s' of %s, no conversion will be performed for sysout",
                 kWho, lang, "GC_SAP_LOCALE");
        return 2;
    }
    // With the value a,b,c the code becomes b,c; a comma at the very end gives an empty code and
    // still 1.
    std::snprintf(code, BE_COMMON_GC_CODE_SIZE, "%s", comma + 1);
    return 1;
}
