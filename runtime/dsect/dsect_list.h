// Messages of the agent-server protocol: the packed header record followed by the packed data
// records, back to back. DSECT_LIST builds such a message from a header and records, splits a
// received text into records again and hands them out unpacked one by one; it also reads lists
// of packed records nested inside a record.
//
// Data records are packed once, when appended, and kept as text; DSECT_LIST_mk_msg only measures
// and copies. Every reader knows the end of its text: a record whose declared size runs past
// the end fails with 2 and nothing beyond the end is read.
// Results: 1 success, 2 failure, 6 end of list.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/dsect/dsect_one.h"

struct DSECT_LIST {
    DSECT_HEADER header;
    struct Rec {
        const char* text;               // packed record (not NUL-terminated), inside a chunk
        std::uint32_t len;
        bool follows = false;           // not the first bytes of its chunk
    };
    std::vector<Rec> records;           // message order
    std::size_t cursor = 0;             // index of the record the next getnext gives
    // Storage of the packed records: blocks that never move, filled one after the other.
    std::vector<std::unique_ptr<char[]>> chunks;
    char* room = nullptr;               // free space of the last chunk
    std::size_t room_left = 0;
    std::vector<std::size_t> chunk_used;   // bytes used in each chunk but the last
    std::size_t bytes = 0;              // the records' lengths added up
    // The records are the used bytes of the chunks, in order, and nothing else (a list built by
    // appends): a message copies them chunk by chunk.
    bool dense = true;
};

// A whole message as text: allocated (C heap), NUL-terminated; len without the NUL.
struct DSECT_MSG {
    char* text = nullptr;
    int len = 0;
};

// ---------------------------------------------------------------- building
int DSECT_LIST_init(DSECT_LIST* list);
int DSECT_LIST_create(DSECT_LIST* list, int gen_siid, const char* version, const char* appid, const char* sid,
                      const char* mid, const char* last, const char* siid, int seq, const char* agent_name,
                      const char* qrnhost, const char* task_class, const char* appl_type, const char* appl_version);
int DSECT_LIST_append(DSECT_LIST* list, const DSECT* d);
int DSECT_LIST_append_msg(DSECT_LIST* list, const char* text, unsigned len);
int DSECT_LIST_evallen(const DSECT_LIST* list, unsigned* len);
int DSECT_LIST_mk_msg(const DSECT_LIST* list, DSECT_MSG* out);
int DSECT_LIST_free(DSECT_LIST* list);

// ---------------------------------------------------------------- reading
int DSECT_LIST_mk_from_msg(DSECT_LIST* list, const DSECT_MSG* msg);
int DSECT_LIST_unpack_msg(DSECT_LIST* list, const DSECT_MSG* msg);
int DSECT_LIST_get_header(const DSECT_LIST* list, DSECT_HEADER* out);
int DSECT_LIST_getnext(DSECT_LIST* list, DSECT* out);
int DSECT_LIST_rewind(DSECT_LIST* list);
int DSECT_LIST_count(const DSECT_LIST* list, unsigned* n);
int DSECT_LIST_delete_current(DSECT_LIST* list);
int DSECT_LIST_print(const DSECT_LIST* list);
int DSECT_LIST_msg_get_dsect(const DSECT_MSG* msg, DSECT_HEADER* h, DSECT* d);
// The header record of a message alone, none of its data records unpacked: 1, or 2.
int DSECT_LIST_msg_get_header(const DSECT_MSG* msg, DSECT_HEADER* h);
int DSECT_LIST_msg_get_dsect_all(const DSECT_MSG* msg, DSECT_HEADER* h, DSECT* d);
int DSECT_LIST_delete_message(DSECT_MSG* msg);

// ---------------------------------------------------------------- nested record lists
// [*pos, end) is the text; *pos moves past what was taken. A record length is read as
// DSECT_ONE_parse_dsect_size reads it (decimal, or base 26 above 9999).
int DSECT_LIST_unpack(const char* version, const char** pos, const char* end, DSECT_LIST* list, unsigned n);
int DSECT_LIST_unpack_all(const char* version, const char** pos, const char* end, DSECT_LIST* list);
int DSECT_LIST_msg_get_size(const char* text, const char* end, unsigned n, int* size);
