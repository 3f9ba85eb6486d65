// The status file cache (hits, reparse on change, shared case, BACKUP-only files, refused
// names) and the tracking pass (one TRACK_INIT and TRACK_TERM per module, retiring ended jobs,
// dropping what is no job record, a worker's own list, the pass result, one connection attempt a
// job and pass, a connection per job made with the job's request, a module's table key made by
// another process between passes).
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "runtime/dsect/ag_dsect.h"
#include "runtime/os/os_file.h"
#include "runtime/platform/plat_keystore.h"
#include "tests/agent/watch_fixture.h"
#include "tests/support/agent_dir.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Keys;
using testsupport::track_answer;

class WatchCache : public testsupport::WatchTest {
protected:
    ULVLIST_handle_typ* read(const std::string& name, int expect = 1) {
        ULVLIST_handle_typ* list = nullptr;
        EXPECT_EQ(AG_watch_ecf_cache_read(name.c_str(), &list), expect) << name;
        return list;
    }
    static std::string value(ULVLIST_handle_typ* list, const char* key) {
        char v[GM_PARAM_GET_SIZE] = {};
        return GM_PARAM_list_get(list, key, v, sizeof v) == 1 ? v : "<none>";
    }
    fs::path status_path(const std::string& orderno) const {
        return fs::path(tap_.dir().path()) / "STATUS" / file_name(orderno);
    }
};

TEST_F(WatchCache, UnchangedFileIsParsedOnceAndAChangedStampOrSizeReparsesIt) {
    job("00001");
    ULVLIST_handle_typ* first = read(file_name("00001"));
    ASSERT_NE(first, nullptr);
    // A mark set in the cached list survives a hit: the file was not read again.
    GM_PARAM_list_set(first, "MARK", "cached");
    EXPECT_EQ(read(file_name("00001")), first);
    EXPECT_EQ(value(first, "MARK"), "cached");
    // A name differing only in case finds the same record.
    EXPECT_EQ(read("00001_0001.DSECT"), first);
    EXPECT_EQ(AG_watch_ecf_cache_count(), 1);

    // Touched: a new stamp, the same size.
    ASSERT_EQ(OS_FILE_update_file_dates("STATUS\\00001_0001.dsect"), 1);
    ULVLIST_handle_typ* touched = read(file_name("00001"));
    EXPECT_EQ(value(touched, "MARK"), "<none>");
    GM_PARAM_list_set(touched, "MARK", "cached");

    // A new size under the old stamp.
    const fs::file_time_type stamp = fs::last_write_time(status_path("00001"));
    tap_.dir().write("STATUS/" + file_name("00001"), tap_.dir().read("STATUS/" + file_name("00001")) + "EXTRA x\n");
    fs::last_write_time(status_path("00001"), stamp);
    ULVLIST_handle_typ* resized = read(file_name("00001"));
    EXPECT_EQ(value(resized, "MARK"), "<none>");
    EXPECT_EQ(value(resized, "EXTRA"), "x");
    EXPECT_EQ(AG_watch_ecf_cache_count(), 1);

    EXPECT_EQ(AG_watch_ecf_cache_delete("00001_0001.DSECT"), 1);
    EXPECT_EQ(AG_watch_ecf_cache_delete(file_name("00001").c_str()), 6);
    EXPECT_EQ(AG_watch_ecf_cache_count(), 0);
}

// What a stamp and a size cannot tell apart: a file of the same size replaced by a rename that
// kept its time, or rewritten in place within the same millisecond.
TEST_F(WatchCache, ASameSizedFileReplacedOrRewrittenWithinTheMillisecondIsParsedAgain) {
    struct Case {
        const char* name;
        bool by_rename;
        std::chrono::nanoseconds moved;   // the new text's time against the former one
    };
    const Case cases[] = {{"renamed over, same time", true, std::chrono::nanoseconds(0)},
                          {"rewritten, 1 microsecond later", false, std::chrono::microseconds(1)}};
    for (const Case& c : cases) {
        AG_watch_ecf_cache_clear();
        job("00003");
        const std::string name = file_name("00003");
        ULVLIST_handle_typ* first = read(name);
        ASSERT_NE(first, nullptr) << c.name;
        const std::string before = value(first, "ORDERNO");
        ASSERT_EQ(before, "00003") << c.name;
        const fs::file_time_type stamp = fs::last_write_time(status_path("00003"));
        std::string text = tap_.dir().read("STATUS/" + name);   // to hold 00004 at the same size
        ASSERT_NE(text.find("00003"), std::string::npos) << c.name;
        for (std::size_t at; (at = text.find("00003")) != std::string::npos;) text.replace(at, 5, "00004");
        if (c.by_rename) {
            tap_.dir().write("STATUS.new", text);
            const fs::path staged = fs::path(tap_.dir().path()) / "STATUS.new";
            fs::last_write_time(staged, stamp);
            fs::rename(staged, status_path("00003"));
        } else {
            tap_.dir().write("STATUS/" + name, text);
            fs::last_write_time(status_path("00003"), stamp + c.moved);
        }
        EXPECT_EQ(value(read(name), "ORDERNO"), "00004") << c.name;
        EXPECT_EQ(AG_watch_ecf_cache_count(), 1) << c.name;
    }
}

TEST_F(WatchCache, AFileOnlyInBackupIsParsedOnEveryRead) {
    job("00002");
    fs::create_directories(fs::path(tap_.dir().path()) / "BACKUP");
    fs::rename(status_path("00002"), fs::path(tap_.dir().path()) / "BACKUP" / file_name("00002"));
    ULVLIST_handle_typ* list = read(file_name("00002"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(value(list, "ORDERNO"), "00002");
    GM_PARAM_list_set(list, "MARK", "cached");
    EXPECT_EQ(value(read(file_name("00002")), "MARK"), "<none>");
    EXPECT_EQ(AG_watch_ecf_cache_count(), 1);
}

TEST_F(WatchCache, MissingFilesAndNamesThatWouldLeaveTheFolderStoreNothing) {
    for (const char* name : {"00009_0001.dsect", "", "..", "..\\DATA\\CONFIG.dat", "../DATA/CONFIG.dat"}) {
        ULVLIST_handle_typ* list = nullptr;
        EXPECT_EQ(AG_watch_ecf_cache_read(name, &list), 2) << name;
        EXPECT_EQ(list, nullptr);
    }
    // A name longer than any file name: its key is cut at 499 characters; it is still missing.
    EXPECT_EQ(AG_watch_ecf_cache_read(std::string(500, 'A').c_str(), nullptr), 2);
    EXPECT_EQ(AG_watch_ecf_cache_count(), 0);
}

class WatchPass : public testsupport::WatchTest {};

TEST_F(WatchPass, AnEmptyStatusFolderEndsWithNothingToDo) {
    EXPECT_EQ(AG_watch_file_loop(&handle_, &session_), 48);
    EXPECT_TRUE(module_.calls().empty());
}

TEST_F(WatchPass, JobsOfOneModulePrepareItOnceAndEndItOnce) {
    ASSERT_TRUE(module_.loaded());
    for (const char* o : {"00001", "00002", "00003"}) job(o);
    module_.answer(nullptr, track_answer("4"));
    EXPECT_EQ(AG_watch_file_loop(&handle_, &session_), 48);
    EXPECT_EQ(module_.count("TRACK_INIT"), 1);
    EXPECT_EQ(module_.count("TRACK_TERM"), 1);
    for (const char* o : {"TRACK 00001", "TRACK 00002", "TRACK 00003"}) EXPECT_EQ(module_.count(o), 1) << o;
    // Unchanged jobs keep their records for the next pass.
    EXPECT_EQ(AG_watch_ecf_cache_count(), 3);
    // The next pass prepares the module again.
    EXPECT_EQ(AG_watch_file_loop(&handle_, &session_), 48);
    EXPECT_EQ(module_.count("TRACK_INIT"), 2);
    EXPECT_EQ(module_.count("TRACK_TERM"), 2);
}

TEST_F(WatchPass, AModuleThatAnswersFiveIsAskedAgainAndNotEnded) {
    job("00001");
    job("00002");
    module_.answer(nullptr, track_answer("4"));
    module_.init_rc(5);
    EXPECT_EQ(AG_watch_file_loop(&handle_, &session_), 48);
    EXPECT_EQ(module_.count("TRACK_INIT"), 2);
    EXPECT_EQ(module_.count("TRACK_TERM"), 0);
}

TEST_F(WatchPass, AJobWhoseModuleCannotBeConnectedTriesItOncePerPass) {
    ASSERT_TRUE(module_.loaded());
    job("00001");
    job("00002");
    module_.answer(nullptr, track_answer("4"));
    module_.connect_rc(7);
    AG_watch_file_loop(&handle_, &session_);
    // The preparation's attempt: the processing right after takes its failure.
    EXPECT_EQ(module_.count("Connect"), 2);
    for (const char* o : {"00001", "00002"}) EXPECT_EQ(keys("STATUS", o)["CM_CONNECT_FAIL_COUNT"], "1") << o;
    // The next pass tries again, and the module answers: the first job connects it for both.
    module_.connect_rc(0);
    EXPECT_EQ(AG_watch_file_loop(&handle_, &session_), 48);
    EXPECT_EQ(module_.count("Connect"), 3);
    for (const char* o : {"00001", "00002"}) EXPECT_EQ(keys("STATUS", o).count("CM_CONNECT_FAIL_COUNT"), 0u) << o;
}

// A module that connects per job is connected again for every job with the job's own request
// (the tracking module, like the control modules, refuses a request without type or order
// number); so is one switched to it while connected, also when it is not prepared again.
TEST_F(WatchPass, EveryJobOfAModuleConnectedPerJobConnectsItWithTheJobsRequest) {
    ASSERT_TRUE(module_.loaded());
    tables_.set("FAKETRK", "CONNECT_PERJOB", "Y");
    job("00001");
    job("00002");
    module_.answer(nullptr, track_answer("4"));
    EXPECT_EQ(AG_watch_file_loop(&handle_, &session_), 48);
    for (const char* o : {"00001", "00002"}) {
        EXPECT_EQ(module_.count(std::string("TRACK ") + o), 1) << o;
        EXPECT_EQ(keys("STATUS", o).count("CM_CONNECT_FAIL_COUNT"), 0u) << o;
    }
    EXPECT_EQ(module_.count("TRACK_INIT"), 1);
    // Each job's preparation and processing connect anew.
    EXPECT_EQ(module_.count("Connect"), 4);
}

TEST_F(WatchPass, AModuleSwitchedToConnectionsPerJobWhileConnectedGetsTheJobsRequest) {
    ASSERT_TRUE(module_.loaded());
    tables_.set("FAKETRK", "CONNECT_ONCE", "Y");
    job("00001");
    module_.answer(nullptr, track_answer("4"));
    // A module whose preparation failed is not prepared again while it stays connected.
    module_.init_rc(1);
    EXPECT_EQ(AG_watch_file_loop(&handle_, &session_), 48);
    ASSERT_EQ(module_.count("TRACK 00001"), 1);
    tables_.set("FAKETRK", "CONNECT_PERJOB", "Y");
    EXPECT_EQ(AG_watch_file_loop(&handle_, &session_), 48);
    EXPECT_EQ(module_.count("Connect"), 2);
    EXPECT_EQ(module_.count("TRACK 00001"), 2);
    EXPECT_EQ(keys("STATUS", "00001").count("CM_CONNECT_FAIL_COUNT"), 0u);
    EXPECT_EQ(daily().find("CM "), std::string::npos) << daily();
}

TEST_F(WatchPass, AnEndedRecordMovesToBackupWithoutAskingTheModule) {
    job("00001", {{"DSECT_TYPE", "7"}, {"JOBSTATUS", "5"}});
    EXPECT_EQ(AG_watch_file_loop(&handle_, &session_), 48);
    EXPECT_FALSE(in("STATUS", "00001"));
    ASSERT_TRUE(in("BACKUP", "00001"));
    EXPECT_EQ(keys("BACKUP", "00001")["JOBSTATUS"], "5");
    EXPECT_TRUE(module_.calls().empty());
    EXPECT_EQ(AG_watch_ecf_cache_count(), 0);
}

TEST_F(WatchPass, AFileWithoutAJobRecordTypeFailsTheTrackAndLeavesTheCache) {
    job("00001", {{"DSECT_TYPE", "-"}});
    EXPECT_EQ(AG_watch_track(file_name("00001").c_str(), &handle_, &session_, nullptr), 2);
    EXPECT_EQ(AG_watch_ecf_cache_count(), 0);
    job("00002", {{"DSECT_TYPE", "12"}});
    EXPECT_EQ(AG_watch_file_loop(&handle_, &session_), 2);
    EXPECT_TRUE(in("STATUS", "00002"));
}

TEST_F(WatchPass, AWorkersOwnListIsTrackedWithoutAFile) {
    module_.answer(nullptr, track_answer("4"));
    ULVLIST_handle_typ list{};
    ULVLIST_init(&list);
    const char* const entries[][2] = {{"DSECT_TYPE", "11"},     {"DSECT_HEADER_KEY_APPL_TYPE", "FAKETRK"},
                                      {"ORDERNO", "00042"},     {"RUNNO", "1"},
                                      {"JOBNAME", "J"},         {"JOBSTATUS", "4"}};
    for (const auto& e : entries) GM_PARAM_list_append(&list, e[0], e[1]);
    EXPECT_EQ(AG_watch_track_init("00042_0001.dsect", &list), 1);
    EXPECT_EQ(AG_watch_track("00042_0001.dsect", &handle_, &session_, &list), 1);
    EXPECT_EQ(module_.count("TRACK 00042"), 1);
    EXPECT_EQ(AG_watch_ecf_cache_count(), 0);
    EXPECT_TRUE(tap_.contains("called from multitracker"));
    GM_PARAM_list_clear(&list);
}

TEST_F(WatchPass, APassEndsWithTheResultOfItsLastJobWhenThatFailed) {
    // Sending straight to the server without its port: the attempt fails with the lookup's 6.
    tables_.set("CONFIG", "AGENT_TO_SERVER_CONNECT", "Y");
    job("00001");
    module_.answer(nullptr, track_answer("4", "P1"));
    EXPECT_EQ(AG_watch_file_loop(&handle_, &session_), 6);
    EXPECT_EQ(AG_watch_ecf_cache_count(), 0);
    EXPECT_NE(daily().find("NOTSENT JOB00001 00001 1 SHORT to Quarnel/Server 'a'"), std::string::npos) << daily();
}

// A job's steps share one look at the key store: a module's table key that another process
// makes after a pass found it missing is read by the next pass, which then reaches the module.
TEST_F(WatchPass, AModuleTableKeyMadeByAnotherProcessBetweenPassesIsSeenByTheNextPass) {
    ASSERT_TRUE(module_.loaded());
    ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", "A1", 1);
    struct Restore {
        ~Restore() {
            plat::reg_test_reset();
            ::unsetenv("ZAD2A_SETENV_MORVEX_AGENT_NAME");
        }
    } restore;
    char key_path[OS_FILE_KEY_PATH_SIZE];
    char key_name[OS_FILE_SUBKEY_SIZE];
    ASSERT_EQ(OS_FILE_reg_filename2key("DATA\\FAKETRK.dat", key_path, key_name), 1);
    fs::remove(fs::path(tap_.dir().path()) / "DATA" / "FAKETRK.dat");
    GM_PARAM_clear();
    // A key store last changed long ago: a key found missing there is taken as missing for as
    // long as the store stays as it is.
    testsupport::settle_key_store();
    job("00001");
    module_.answer(nullptr, track_answer("4"));
    AG_watch_file_loop(&handle_, &session_);
    ASSERT_EQ(module_.count("TRACK 00001"), 0);

    testsupport::Child maker([&key_path](testsupport::Child&) {
        plat::RegKey* key = nullptr;
        if (plat::reg_create(plat::Hive::LocalMachine, key_path, plat::kKeyAll, &key) != 0) return 1;
        const auto set = [key](const char* name, const std::string& value) {
            return plat::reg_set_value(key, name, plat::kRegSz, value.c_str(),
                                       static_cast<std::uint32_t>(value.size() + 1)) == 0;
        };
        const bool made = set("CM_LIB_NAME", "scripted_cm") && set("CM_DIR", FAKECM_DIR);
        plat::reg_close(key);
        return made ? 0 : 1;
    });
    ASSERT_EQ(maker.wait(), 0);
    EXPECT_EQ(AG_watch_file_loop(&handle_, &session_), 48);
    EXPECT_EQ(module_.count("TRACK_INIT"), 1);
    EXPECT_EQ(module_.count("TRACK 00001"), 1);
}

}  // namespace
