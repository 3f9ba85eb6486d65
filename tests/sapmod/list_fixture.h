// The fixture of the LIST tests: the agent directory with MAX_LIST_ENTRIES 100, a connection
// holding a ListFake, and the host's calls (DATA_OPEN, DATA_READ until 2, DATA_CLOSE).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lists/be_list.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/list_test_util.h"
#include "tests/sapmod/sapmod_test_util.h"

namespace sapmodtest {

// The LIST object as the host drives it: the agent directory with MAX_LIST_ENTRIES 100, a
// connection holding a ListFake, DATA_OPEN with a request XML, DATA_READ until 2, and DATA_CLOSE
// of every opened handle at the end.
inline const std::string kBlanks(255, ' ');
inline constexpr const char* kEnd = "</BODY></VEXACM>";

struct Reads {
    std::vector<int> codes;
    std::vector<std::string> pieces;
    std::string joined() const {
        std::string all;
        for (const auto& p : pieces) all += p;
        return all;
    }
};

class ListFixture : public ::testing::Test {
protected:
    ListFixture() {
        agent.sap("MAX_LIST_ENTRIES", "100");
        conn.UserData = &fake;
    }
    ~ListFixture() override {
        for (list_handle* h : opened) ULVAPI_LIST_DATA_CLOSE(&conn, h, nullptr, &err);
    }

public:
    testsupport::SapAgentDir agent;
    ListFake fake;

protected:

    // DATA_OPEN with the XML in TEXT and further host attributes; an opened handle is closed at
    // the end of the test.
    int open(const std::string& xml, const std::vector<std::pair<std::string, std::string>>& host = {},
             BeConnection* connection = nullptr) {
        sapmodtest::Attrs in;
        in.add("TEXT", xml);
        for (const auto& p : host) in.add(p.first, p.second);
        handle = nullptr;
        err = ULVError{};
        int rc = ULVAPI_LIST_DATA_OPEN(connection != nullptr ? connection : &conn, &handle, in.get(), &err);
        if (rc == 0) opened.push_back(handle);
        return rc;
    }
    // Reads until 2 or a failure (at most limit reads).
    Reads read_all(list_handle* h, int limit = 1000) {
        Reads r;
        sapmodtest::Attrs in{{"NAVIGATE", "NEXT"}};
        for (int i = 0; i < limit; ++i) {
            TextOut out;
            int rc = ULVAPI_LIST_DATA_READ(&conn, h, in.get(), out.get(), &err);
            r.codes.push_back(rc);
            r.pieces.push_back(out.text());
            if (rc != 0) break;
        }
        return r;
    }
    // The entry pieces of a read-out: the opening cut from the first piece, the end piece left out.
    static std::vector<std::string> entry_pieces(const Reads& r) {
        std::vector<std::string> out(r.pieces.begin(), r.pieces.end() - 1);
        if (!out.empty()) out[0] = out[0].substr(out[0].find("<BODY>") + 6);
        return out;
    }

    BeConnection conn{};
    ULVError err{};
    list_handle* handle = nullptr;
    std::vector<list_handle*> opened;
};

inline std::string piece(const std::string& wrapper, const Fields& values) {
    std::string s = wrapper.empty() ? "" : "<" + wrapper + ">";
    for (const auto& v : values) s += "<" + v.first + ">" + v.second + "</" + v.first + ">";
    return s + (wrapper.empty() ? "" : "</" + wrapper + ">");
}

}  // namespace sapmodtest
