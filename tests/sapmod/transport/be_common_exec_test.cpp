// External programs run and waited for, the pause, and the agent-utility token: asked of the
// in-process container, and encrypted through the security hook.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "transport/be_common_exec.h"
#include "runtime/platform/plat_clock.h"
#include "tests/doubles/fake_container.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"
#include "tests/support/security_module.h"
#include "runtime/comm/gm_scrty.h"

namespace {

using testsupport::FakeContainer;
using testsupport::FakeReply;
using testsupport::ReplyBuilder;

// ---------------------------------------------------------------- programs

class ExecWaitTest : public ::testing::Test {
protected:
    // Takes the line by value, so the call gets a writable copy and the table of cases stays
    // unchanged.
    int run(std::string line) { return BE_COMMON_exec_wait(line.data()); }
    // Quoted, so that a blank in the path does not split it into two arguments.
    static std::string program() { return std::string("\"") + QRN_PROC_DOUBLE_PATH + "\""; }

    testsupport::AgentDir dir;
    testsupport::ScopedFakeClock clock;
};

// Any other exit code, a death by signal and a program that cannot be started all give 1, so a
// caller cannot tell these apart from the result.
TEST_F(ExecWaitTest, ExitCodeZeroAloneIsSuccess) {
    struct Case {
        const char* what;
        std::string line;
        int rc;
    };
    // The signal case names /bin/sh itself because no shell reads the line otherwise; that shell
    // replaces $$ with its own process number and so kills itself.
    const Case cases[] = {
        {"exit 0", program() + " exit:0", 0},
        {"no command: ends with 0", program(), 0},
        {"exit 2", program() + " exit:2", 1},
        {"exit 255", program() + " exit:255", 1},
        {"ended by a signal", "/bin/sh -c \"kill -KILL $$\"", 1},
        {"missing program", dir.path() + "/no_such_program exit:0", 1},
        {"missing program on the search path", "qrn_no_such_program_here", 1},
        {"empty line", "", 1},
        {"blanks only", "   ", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.line), c.rc);
    }
    // Outside the table because run() takes a std::string, which cannot be built from a null
    // pointer.
    EXPECT_EQ(BE_COMMON_exec_wait(nullptr), 1);
}

TEST_F(ExecWaitTest, TheLineIsSplitTheWindowsWayAndNoShellReadsIt) {
    // A quoted argument with blanks stays one argument; a shell's operators are plain arguments
    // of the program (which ends at its exit command before reaching them), never a command.
    dir.write("sub dir/keep", "");
    const std::string out = dir.path() + "/sub dir/fds.txt";
    // The quotes enclose the prefix and the path together. Split at the blank, the argument would
    // name another file and the one read below would not exist.
    EXPECT_EQ(run(program() + " \"fds:" + out + "\" exit:0"), 0);
    EXPECT_FALSE(dir.read("sub dir/fds.txt").empty());
    const std::string marker = dir.path() + "/shell_ran";
    EXPECT_EQ(run(program() + " exit:0 ; touch " + marker), 0);
    // With exit:0 before it, a shell would go on to run touch here, just as it would after the
    // semicolon and the pipe; an exit code other than 0 would make this line prove nothing.
    EXPECT_EQ(run(program() + " exit:0 && touch " + marker), 0);
    EXPECT_EQ(run(program() + " exit:0 | touch " + marker), 0);
    EXPECT_FALSE(dir.exists("shell_ran"));
}

// The program gets its three standard streams and nothing else of the host: a file and a
// socket the host opened without close-on-exec are not open in it.
TEST_F(ExecWaitTest, TheProgramInheritsNoDescriptorOfTheHost) {
    dir.write("host_file", "host");
    const int file = ::open((dir.path() + "/host_file").c_str(), O_RDONLY);
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    // Numbers below 3 could not be told from the standard streams in the listing, so the check
    // further down would miss a leak.
    ASSERT_GE(file, 3);
    ASSERT_GE(sock, 3);
    const std::string out = dir.path() + "/fds.txt";
    EXPECT_EQ(run(program() + " fds:" + out + " exit:0"), 0);
    ::close(file);
    ::close(sock);
    const std::string listed = dir.read("fds.txt");
    // An empty listing would let the loop and both searches pass without checking anything.
    ASSERT_FALSE(listed.empty());
    std::istringstream lines(listed);
    // Each line starts with the descriptor's number, which atoi reads up to the first character
    // that is not a digit.
    for (std::string line; std::getline(lines, line);) EXPECT_LT(std::atoi(line.c_str()), 3) << listed;
    // Searched by target as well, which also catches a host descriptor that ended up on one of the
    // numbers 0 to 2.
    EXPECT_EQ(listed.find("host_file"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("socket:"), std::string::npos) << listed;
}

TEST(BeCommonSleepTest, SleepsOnTheRuntimeClock) {
    testsupport::ScopedFakeClock clock;
    const auto before = plat::clock_now();
    EXPECT_EQ(BE_COMMON_sleep(2500), 0);
    const auto after = plat::clock_now();
    // Seconds and milliseconds are separate fields, so the milliseconds may go down: from 10 s 700
    // ms to 13 s 200 ms is 3 * 1000 + (200 - 700) = 2500.
    EXPECT_EQ((after.sec - before.sec) * 1000 + (after.ms - before.ms), 2500);
    EXPECT_EQ(BE_COMMON_sleep(0), 0);
}

// ---------------------------------------------------------------- the token

class UtilTokenTest : public ::testing::Test {
protected:
    // Fills the buffer with a known text up to the terminator, so a write by a failing call shows
    // up when compared with untouched().
    UtilTokenTest() { std::memset(token, 'u', sizeof token); token[sizeof token - 1] = '\0'; }
    std::string untouched() const { return std::string(BE_COMMON_TOKEN_SIZE - 1, 'u'); }

    testsupport::AgentDir dir;
    FakeContainer fake;
    char token[BE_COMMON_TOKEN_SIZE];
};

TEST_F(UtilTokenTest, TheTokenIsCopiedWhenItFits) {
    // Together with its terminator this token fills the buffer exactly, the longest one that is
    // accepted.
    const std::string longest(BE_COMMON_TOKEN_SIZE - 1, 't');
    const std::string values[] = {"ENC:abc+/=", longest};
    for (const auto& v : values) {
        // Also forgets the earlier requests, which is why just one is expected after the loop
        // although two were sent.
        fake.reset();
        fake.set_default(ReplyBuilder::general().element("REQUEST_RESULT", v));
        ASSERT_EQ(BE_COMMON_GetEncryptedAgUtilToken(token), 0);
        EXPECT_EQ(std::string(token), v);
    }
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].well_formed);
    EXPECT_EQ(reqs[0].action, "GetEncryptedAgUtilToken");
}

// Every failure gives the same result, 1, whichever step it comes from. The size is limited twice,
// by the buffer for the reply and by the caller's token buffer, and a token over either limit is
// refused whole, not cut. A container error counts even when the reply also carries a token.
TEST_F(UtilTokenTest, MissingFailedOrOversizedTokensLeaveTheBufferUntouched) {
    struct Case {
        const char* what;
        FakeReply reply;
    };
    const Case cases[] = {
        {"no result", ReplyBuilder::general().element("OTHER", "x")},
        {"empty result", ReplyBuilder::general().raw_body("<REQUEST_RESULT></REQUEST_RESULT>")},
        {"token of 2,048 characters", ReplyBuilder::general().element("REQUEST_RESULT", std::string(2048, 't'))},
        {"token longer than the reply buffer",
         ReplyBuilder::general().element("REQUEST_RESULT", std::string(BE_COMMON_TOKEN_REPLY_SIZE + 10, 't'))},
        {"container error", ReplyBuilder::general().element("REQUEST_RESULT", "t").cm_error(3, "denied")},
        {"container unreachable", FakeReply::failure("down")},
    };
    // The buffer is filled once, by the constructor, so a write in one case would also make the
    // later cases fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.reset();
        fake.set_default(c.reply);
        EXPECT_EQ(BE_COMMON_GetEncryptedAgUtilToken(token), 1);
        EXPECT_EQ(std::string(token), untouched());
    }
}

// The security module's encryption as a recording fake: reverses the text and marks it.
struct FakeEncryption {
    // The hook is a plain function pointer and carries no object, so the record and the result to
    // give are static. They outlive a test, which has to clear or restore them itself.
    static inline std::vector<std::string> seen;
    static inline int result = 1;
    static int encrypt(int type, char* value, int size, const char* key) {
        // Joins the arguments into one text, such as "0|2047|<null>|abc". A null key is written
        // out by name because a std::string cannot be made from it.
        seen.push_back(std::to_string(type) + "|" + std::to_string(size) + "|" + (key != nullptr ? key : "<null>") +
                       "|" + value);
        if (result != 1) return result;
        // Copied first, as the result is written over the same buffer: "abc" becomes "E(cba)".
        std::string v(value);
        std::string out = "E(" + std::string(v.rbegin(), v.rend()) + ")";
        // The size includes the terminator, so a text of exactly that length no longer fits and
        // the value stays as it was.
        if (out.size() >= static_cast<std::size_t>(size)) return 2;
        std::memcpy(value, out.c_str(), out.size() + 1);
        return 1;
    }
};

TEST(SaasTokenTest, EncryptsInPlaceWithTheLocalKeyThroughTheHook) {
    BE_COMMON_set_encrypt_with_key(&FakeEncryption::encrypt);
    FakeEncryption::seen.clear();
    char token[BE_COMMON_TOKEN_SIZE] = "abc";
    // The hook reports success with 1, the token function with 0.
    EXPECT_EQ(BE_COMMON_SaaS_encrypt_ag_util_token(token), 0);
    EXPECT_STREQ(token, "E(cba)");
    // Pins what the hook is given: type 0, a size of 2047 and a null key, which stands for the
    // agent's local key.
    EXPECT_EQ(FakeEncryption::seen, (std::vector<std::string>{"0|2047|<null>|abc"}));

    // The hook's 2 must come back as 1. The static is put back right after the call so that later
    // calls succeed again.
    FakeEncryption::result = 2;
    std::strcpy(token, "abc");
    EXPECT_EQ(BE_COMMON_SaaS_encrypt_ag_util_token(token), 1);
    FakeEncryption::result = 1;
    EXPECT_EQ(BE_COMMON_SaaS_encrypt_ag_util_token(nullptr), 1);

    // Without a security module nothing can be encrypted.
    BE_COMMON_set_encrypt_with_key(nullptr);
    std::strcpy(token, "abc");
    EXPECT_EQ(BE_COMMON_SaaS_encrypt_ag_util_token(token), 1);
    // A failed encryption leaves the plain token in the buffer, so callers must go by the result
    // and not by the content.
    EXPECT_STREQ(token, "abc");
}

TEST(SaasTokenTest, TheDefaultEncryptsWithTheAgentsLocalKeyThroughTheSecurityModule) {
    testsupport::AgentDir dir;
    testsupport::SecurityModule module(dir);
    char token[BE_COMMON_TOKEN_SIZE] = "utility-token-42";
    ASSERT_EQ(BE_COMMON_SaaS_encrypt_ag_util_token(token), 0);
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // the prefix.
    EXPECT_EQ(std::string(token).rfind("!AES256GCM@local!", 0), 0u) << token;
    // The token is checked by decrypting it in place again, with type 0 as for the encryption,
    // rather than against a fixed cipher text.
    ASSERT_EQ(GM_SCRTY_decrypt(0, token, BE_COMMON_TOKEN_CRYPT_SIZE), 1);
    EXPECT_STREQ(token, "utility-token-42");
}

}  // namespace
