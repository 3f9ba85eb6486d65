// A version object for the tests of the job-definition import and the job-steps view: the job
// selection of FakeVersionObject, plus scripted definition reads, the selection of external jobs
// and the clearing of the SAP-side table, each recorded in asked.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/sapmod/fake_version_object.h"

namespace sapmodtest {

class DefinitionVersionObject : public FakeVersionObject {
public:
    DefinitionVersionObject() : FakeVersionObject("XBP20ACC") {}

    struct Definition {
        std::string job_class = "A";
        std::string exec_server = "srv01";
        std::vector<Fields> steps;
        int rc = 0;
    };
    // Definitions by "jobname/jobcount"; a job without one fails its read.
    std::map<std::string, Definition> definitions;
    int external_rc = 0;
    int clear_rc = 0;

    // "definition J/C header=Y|N spool=Y|N log=Y|N attrs=N"
    int BE_ABAP_job_definition_get(const char* jobname, const char* jobcount, JobHeaderData* header,
                                   BE_SAPR3_JCO_table* steps, BE_SAPR3_JCO_table* spool, ULVLIST_handle_typ* joblog,
                                   int with_attrs, ULVError* err) override {
        const std::string key = std::string(jobname) + "/" + jobcount;
        asked.push_back("definition " + key + " header=" + (header != nullptr ? "Y" : "N") +
                        " spool=" + (spool != nullptr ? "Y" : "N") + " log=" + (joblog != nullptr ? "Y" : "N") +
                        " attrs=" + std::to_string(with_attrs));
        auto it = definitions.find(key);
        if (it == definitions.end() || it->second.rc != 0) {
            const int rc = it == definitions.end() ? 1 : it->second.rc;
            BE_COMMON_UpdateError(err, rc, "definition of %s failed", key.c_str());
            return rc;
        }
        const Definition& d = it->second;
        if (header != nullptr) {
            std::strncpy(header->JobClass, d.job_class.c_str(), 1);
            std::strncpy(header->ExecServer, d.exec_server.c_str(), sizeof header->ExecServer - 1);
        }
        for (const Fields& f : d.steps) add_row(steps, f);
        return 0;
    }

    int BE_select_external_jobs(BE_SAPR3_JCO_table* table, const char* ignore_duplicates, ULVError* err) override {
        asked.push_back(std::string("external ") + ignore_duplicates + " rows=" + std::to_string(table->rows.count));
        if (external_rc != 0) BE_COMMON_UpdateError(err, external_rc, "external selection failed");
        return external_rc;
    }

    int BE_ABAP_clear_qrn_table(const char* jobname, const char* jobcount, ULVError* err) override {
        asked.push_back(std::string("clear ") + jobname + "/" + jobcount);
        if (clear_rc != 0) BE_COMMON_UpdateError(err, clear_rc, "clearing failed");
        return clear_rc;
    }
};

}  // namespace sapmodtest
