// The PRYN layer over a recording table: bad arguments never reach the module, good ones reach
// the right slot with the profile's handle first, and the session text falls back to the
// catalogue's "session not found".
#include "runtime/comm/inhouse/pryn.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "tests/support/fresh_process.h"

namespace {

// The table holds plain functions with no place for a context, so the log they write to is global.
// The fixture empties it before each test.
std::string g_calls;
// An address that is only compared and passed on. Nothing may read through it.
void* const kHandle = reinterpret_cast<void*>(0x5151);

// Adds "slot:handle:number " to the log. The middle part is h if the first argument was the
// profile's handle and ? otherwise, so a call with shifted arguments shows at once.
void record(int slot, void* h, long a = 0) {
    g_calls += std::to_string(slot) + (h == kHandle ? ":h" : ":?") + ":" + std::to_string(a) + " ";
}
int f18(void* h, int step, SOCKET* s, int, int, const char*, const char*) {
    // Packs two arguments into one number: step 2 on socket 5 gives 205. The -32 returned shows
    // that a negative answer of the module comes back as it is.
    record(18, h, step * 100 + *s);
    return -32;
}
int f19(void* h, int step, SOCKET* s, int, int, const char*) {
    record(19, h, step * 100 + *s);
    return 1;
}
// Stands in three slots and logs all of them as 0, so the log shows that a socket query was made
// but not through which of the three.
int fsock(void* h, SOCKET* s) {
    record(0, h, *s);
    return 7;
}
int f27(void* h, SOCKET*, const char*, int n) {
    record(27, h, n);
    return n;
}
int f28(void* h, SOCKET*, char*, int n) {
    record(28, h, n);
    return 0;
}
const char* f34(void* h, int code) {
    record(34, h, code);
    return "text";
}
int f36(void* h, PRYN_OPTION* o, PRYN_OPTION*) {
    record(36, h, o->code);
    return 0;
}
int f37(void* h, SOCKET* s, PRYN_OPTION*, PRYN_OPTION*) {
    record(37, h, *s);
    return -6;   // no session on that socket
}
int f38(void* h) {
    record(38, h);
    return 2;
}
long f23(void* h, void*, void* n, void*, void*) {
    // The length travels as a pointer-sized argument, so it is turned back into a number for the
    // log.
    record(23, h, reinterpret_cast<long>(n));
    return 5;
}

// 12 and 3 differ from the 0 and -1 that the layer itself gives when it refuses, so the test can
// tell whose answer it sees.
long f7(void* h, void* error, void*, void*, void*) {
    record(7, h);
    *static_cast<int*>(error) = 12;
    return 3;
}
void* f2(void* a, std::uint16_t b, void*, void*, int* error) {
    record(2, a, b);
    // The error is left untouched, so a -1 seen by the caller must have been put there by the
    // layer.
    if (b == 0) return nullptr;   // the module refuses, leaving its own code
    *error = 0;
    return kHandle;
}
int f32(void* h) {
    record(32, h);
    return 4;
}

class Pryn : public testing::Test {
protected:
    Pryn() {
        g_calls.clear();
        table[18] = reinterpret_cast<void*>(&f18);
        table[19] = reinterpret_cast<void*>(&f19);
        table[21] = table[22] = table[31] = reinterpret_cast<void*>(&fsock);
        table[27] = reinterpret_cast<void*>(&f27);
        table[28] = reinterpret_cast<void*>(&f28);
        table[34] = reinterpret_cast<void*>(&f34);
        table[36] = reinterpret_cast<void*>(&f36);
        table[37] = reinterpret_cast<void*>(&f37);
        table[38] = reinterpret_cast<void*>(&f38);
        table[23] = reinterpret_cast<void*>(&f23);
        table[7] = reinterpret_cast<void*>(&f7);
        table[2] = reinterpret_cast<void*>(&f2);
        table[32] = reinterpret_cast<void*>(&f32);
    }
    // Starts all null, and the slots the constructor does not fill stay empty; the tests use 3, 8
    // and 43 for that. wrapper points at this table and profile at wrapper, so the fixture owns
    // the whole chain.
    void* table[64] = {};
    PRYN_WRAPPER wrapper{nullptr, nullptr, table, nullptr};
    PRYN_PROFILE profile{1, &wrapper, kHandle};
    SOCKET sock = 5;
    char buffer[8] = {};
};

TEST_F(Pryn, BadArgumentsAnswerTheirValueWithoutReachingTheModule) {
    PRYN_WRAPPER empty{};
    PRYN_PROFILE no_table{1, &empty, kHandle};
    // Two ways to have no module: no profile at all, and a profile whose wrapper has no table.
    for (PRYN_PROFILE* p : {static_cast<PRYN_PROFILE*>(nullptr), &no_table}) {
        EXPECT_EQ(PRYN_Connect(p, 2, &sock, 0, 0, "", ""), -1);
        EXPECT_EQ(PRYN_Accept(p, 1, &sock, 0, 0, ""), -1);
        EXPECT_EQ(PRYN_IsHandshakeDone(p, &sock), -1);
        EXPECT_EQ(PRYN_GetSessionId(p, &sock), -1);
        EXPECT_EQ(PRYN_Write(p, &sock, "a", 1), -1);
        EXPECT_EQ(PRYN_read(p, &sock, buffer, 1), -1);
        EXPECT_EQ(PRYN_Terminate(p, &sock), -1);
        EXPECT_EQ(PRYN_GetErrorText(p, -5), nullptr);
        EXPECT_EQ(PRYN_GetProfileState(p), -1);
        // What a refusal answers depends on the slot: 0 for 17 but -1 for 23, with the same bad
        // profile.
        EXPECT_EQ(PRYN_Forward(p, 17, buffer), 0);
        EXPECT_EQ(PRYN_Forward(p, 23, buffer, reinterpret_cast<void*>(4)), -1);
    }
    EXPECT_EQ(PRYN_Connect(&profile, 2, nullptr, 0, 0, "", ""), -1);
    EXPECT_EQ(PRYN_Connect(&profile, 2, &sock, 0, 0, "", nullptr), -1);
    EXPECT_EQ(PRYN_Write(&profile, &sock, "a", 0), -1);
    EXPECT_EQ(PRYN_read(&profile, &sock, buffer, 0), -1);
    EXPECT_EQ(PRYN_read(&profile, &sock, buffer, -3), -1);
    EXPECT_EQ(PRYN_Forward(&profile, 23, buffer, nullptr), -1);   // length 0
    EXPECT_EQ(PRYN_Forward(&profile, 43, buffer), -1);            // empty slot
    // The table has 64 entries, so 99 must be turned down before it is used as an index.
    EXPECT_EQ(PRYN_Forward(&profile, 99, buffer), -1);            // no such member
    EXPECT_EQ(g_calls, "");
}

TEST_F(Pryn, EachOperationCallsItsSlotWithTheHandleFirst) {
    EXPECT_EQ(PRYN_Connect(&profile, 2, &sock, 0, 0, "", ""), -32);
    EXPECT_EQ(PRYN_Accept(&profile, 1, &sock, 0, 0, ""), 1);
    EXPECT_EQ(PRYN_IsHandshakeDone(&profile, &sock), 7);
    EXPECT_EQ(PRYN_Write(&profile, &sock, "abc", 3), 3);
    EXPECT_EQ(PRYN_read(&profile, &sock, buffer, 8), 0);
    EXPECT_STREQ(PRYN_GetErrorText(&profile, -5), "text");
    PRYN_OPTION option{};
    option.code = PRYN_OPT_COMPARATOR;
    EXPECT_EQ(PRYN_ProfileOption(&profile, &option, nullptr), 0);
    EXPECT_EQ(PRYN_GetProfileState(&profile), 2);
    EXPECT_EQ(PRYN_Forward(&profile, 23, buffer, reinterpret_cast<void*>(4)), 5);
    // The numbers come from record: 205 is step 2 on socket 5, 105 is step 1 on the same socket, 3
    // and 8 are the lengths written and read, and 4 is the length passed as a pointer.
    EXPECT_EQ(g_calls, "18:h:205 19:h:105 0:h:5 27:h:3 28:h:8 34:h:-5 36:h:6 38:h:0 23:h:4 ");
}

TEST_F(Pryn, ErrorOutQueriesWithoutAProfileAnswerZeroAndSetTheErrorOut) {
    PRYN_WRAPPER empty{};
    PRYN_PROFILE no_table{1, &empty, kHandle};
    for (PRYN_PROFILE* p : {static_cast<PRYN_PROFILE*>(nullptr), &no_table}) {
        for (int slot : {7, 8}) {
            // A value that neither side uses, so the -1 below proves that the error was written
            // and not just left alone.
            int error = 99;
            EXPECT_EQ(PRYN_Forward(p, slot, &error), 0) << slot;
            EXPECT_EQ(error, -1) << slot;
        }
    }
    int error = 99;
    EXPECT_EQ(PRYN_Forward(&profile, 8, &error), 0);   // empty slot
    EXPECT_EQ(error, -1);
    EXPECT_EQ(g_calls, "");

    EXPECT_EQ(PRYN_Forward(&profile, 7, &error), 3);   // the module's answer and code, unchanged
    EXPECT_EQ(error, 12);
    EXPECT_EQ(g_calls, "7:h:0 ");
}

TEST_F(Pryn, ConstructorsWrapTheModulesHandleInANewProfile) {
    int error = 99;
    // kHandle is passed as the module's own first argument here, and f2 also returns it as the new
    // handle. That is why the log shows h for a call made before any profile exists.
    PRYN_PROFILE* made = PRYN_NewProfile(&wrapper, 2, kHandle, 443, nullptr, nullptr, &error);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(made->wrapper, &wrapper);
    EXPECT_EQ(made->handle, kHandle);
    EXPECT_EQ(PRYN_GetProfileState(made), 2);
    // The answer of the module's slot 32 is handed back as the result, so 4 shows that the
    // module's handle was released as well.
    EXPECT_EQ(PRYN_FreeProfile(made), 4);

    error = 99;
    EXPECT_EQ(PRYN_NewProfile(&wrapper, 2, kHandle, 0, nullptr, nullptr, &error), nullptr);   // no handle
    EXPECT_EQ(error, -1);
    error = 99;
    EXPECT_EQ(PRYN_NewProfile(&wrapper, 3, kHandle, 443, nullptr, nullptr, &error), nullptr);   // empty slot
    EXPECT_EQ(error, -1);
    EXPECT_EQ(PRYN_NewProfile(nullptr, 2, kHandle, 443, nullptr, nullptr, &error), nullptr);
    // Slot 7 is filled, so this is refused because of its number and not because it is empty.
    EXPECT_EQ(PRYN_NewProfile(&wrapper, 7, kHandle, 443, nullptr, nullptr, &error), nullptr);   // not a constructor
    EXPECT_EQ(PRYN_FreeProfile(nullptr), -1);
    // The last entry is the call with 0 that the module refused. The later attempts leave no
    // entry, so they were stopped before the module.
    EXPECT_EQ(g_calls, "2:h:443 38:h:0 32:h:0 2:h:0 ");
}

TEST_F(Pryn, SessionTextOfAnUnknownSocketIsSessionNotFound) {
    // f37 answers -6 for the socket, and the layer turns that into the catalogue text. Without a
    // profile the same text comes back and no slot is called.
    EXPECT_STREQ(PRYN_SessionText(&profile, &sock), "session not found");
    EXPECT_STREQ(PRYN_SessionText(nullptr, &sock), "session not found");
    EXPECT_STREQ(PRYN_Version(), "PRYN Version 1.0|tavo6.0.0.0|win32|Jan 21 2020|14:26:41");
}

TEST(PrynModule, OpeningWithoutTheLibraryStartKeepsTheLoadersText) {
    if (!testsupport::in_fresh_process()) return;   // the library starts once per process
    int rc = 0;
    EXPECT_EQ(PRYN_ModuleOpen("lib\\pryn_session.dll", &rc), nullptr);
    EXPECT_EQ(rc, -1);
    // The layer passes on the loader's message word for word, including the line end.
    EXPECT_STREQ(PRYN_GetLastError(), "MORVEX_LoadModule: Lock pointer is NULL, call TAVO_Init first.\n");
    EXPECT_EQ(PRYN_ModuleClose(nullptr), -1);
}

}  // namespace
