// Shared set-up of the container benchmarks: an agent directory whose SAP table names the
// container double's configuration, and the rows of a BAPI table.
#pragma once

#include <string>

#include "common/be_common.h"
#include "runtime/core/gm_param.h"
#include "tests/doubles/container_double.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"

namespace containerbench {

struct Site {
    testsupport::AgentDir dir;
    testsupport::ConfigTables cfg{dir};
    testsupport::ContainerDouble dbl{dir.path()};
    Site() {
        // An agent always has its CONFIG table: without it every lookup would try to load it again.
        cfg.set("CONFIG", "AGENT_DIR", dir.path());
        cfg.set("SAP", "CM_DIR", dir.path() + "/cm/SAP/bin");
        dir.write("cm/SAP/bin/keep", "");
        dir.write("cm/SAP/data/QRNSAP_container_conf.xml",
                  "<Configuration><Port>" + std::to_string(dbl.port()) +
                      "</Port><RecoveryMaxRetry>3</RecoveryMaxRetry></Configuration>\n");
        dbl.listen();
    }
};

// rows x fields: field names F0.., values "value-<row>-<field>".
inline BE_SAPR3_JCO_table make_table(int rows, int fields) {
    BE_SAPR3_JCO_table t{};
    std::snprintf(t.name, sizeof t.name, "%s", "ROWS");
    // Rows are linked after a kept tail: appending walks the whole list, which would make the
    // set-up of 100k rows take minutes.
    ULVLIST_node* tail = nullptr;
    for (int r = 0; r < rows; ++r) {
        ULVLIST_handle_typ row{};
        for (int f = 0; f < fields; ++f)
            GM_PARAM_list_append(&row, ("F" + std::to_string(f)).c_str(),
                                 ("value-" + std::to_string(r) + "-" + std::to_string(f)).c_str());
        ULV_list_insert_ptr(&t.rows, tail, &row, sizeof row);
        tail = tail == nullptr ? t.rows.head : tail->next;
    }
    return t;
}

}  // namespace containerbench
