// Helpers shared by the configuration-table sources (not part of the interface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/os/os_file.h"

struct fd_reg;

namespace gm_param {

// Fills blob (GM_PARAM_KEY_SIZE + GM_PARAM_VALUE_MAX + 1 bytes) with the entry: key cut to 63
// characters, value cut to 4095; returns the blob length.
std::size_t make_entry(char* blob, const char* key, const char* value);

// Appends an entry after *tail (the list's last node, or none for an empty list) and moves
// *tail to the new node; 1 or 2.
int append_after(ULVLIST_handle_typ* list, ULVLIST_node** tail, const void* blob, std::size_t length);

// The last node of a list (none when empty).
ULVLIST_node* last_node(const ULVLIST_handle_typ* list);

// The table a path names, for the privacy decision: the last component without ".dat".
void table_of_path(const char* path, char* out, std::size_t size);

// Whether the calling thread is applying an audit log: a forced load within that work does not
// look for another log (it would be applied in the middle of this one); the thread's next forced
// load after it does.
bool applying_audit_log();

// The value to trace for a key of a table (NULL: the key alone decides).
const char* shown(const char* table, const char* key, const char* value);

// Writes the entries in the plain table form to an open file; 1, or 2 when a line failed three
// times.
int write_plain(fd_reg* file, ULVLIST_handle_typ* list);

// Appends the entries in the plain table form to text; true when a reading of that text gives
// the same entries back (keys in capitals). digest: entries_digest of the list; when NULL,
// neither the digest nor that answer is worked out, and the answer is false.
bool render_plain(const ULVLIST_handle_typ* list, std::string* text, std::uint64_t* digest);

// A digest of a list's entries, their order and their bytes.
std::uint64_t entries_digest(const ULVLIST_handle_typ* list);

// Copies a name cut to 63 characters with its trailing blanks removed into out (64 bytes).
void copy_name(char* out, const char* name);

// Parses one table line into the list after *tail (see GM_param_parse_str); table decides,
// with the key, what the traces may show.
int parse_into(ULVLIST_handle_typ* list, const char* line, bool option1, bool force_upper, ULVLIST_node** tail,
               const char* table);

// Reads a plain table file as GM_PARAM_load_file (option1: as GM_PARAM_load_file_option1 with
// keys as written) reads it, into the nodes of the list's earlier reading (the ones left over
// are freed). A file that cannot be opened leaves the list as it was. on_disk: the caller has just
// found the file on disk with no copy in the key store (the store is not asked again), of size
// bytes (0: not known).
int load_file_again(ULVLIST_handle_typ* list, const char* path, bool option1, bool on_disk = false,
                    std::size_t size = 0);

// Reads a sectioned table file as GM_PARAM_subtable_load_file (upper_sections: section names in
// upper case) reads it; on_disk as for load_file_again.
int load_sectioned_file(ULVLIST_handle_typ* list, const char* path, bool upper_sections, bool on_disk);

// GM_PARAM_subtable_list_save; *on_disk (when given): whether the file was opened on disk rather
// than in the key store.
int save_sectioned_file(ULVLIST_handle_typ* list, const char* path, bool* on_disk);

// The name of the thread's cached table whose entries the list shares (NULL when none): a
// print of such a list shows what that table's privacy allows.
const char* cached_table_of(const ULVLIST_handle_typ* list);
// The same for a list of sub-tables held in the process-wide sub-table cache.
const char* cached_subtable_table_of(const ULVLIST_handle_typ* list, char* name, std::size_t size);

// The lines of an open file handed out as OS_FILE_fgets hands them out, with its level-5 trace:
// a disk file's stream is read whole at the first line and its lines taken from memory; a
// registry-backed table, or a stream that cannot be read, line by line through OS_FILE_fgets.
class FileLines {
public:
    explicit FileLines(fd_reg* file) : file_(file) {}
    // The file at path opened for reading as OS_FILE_fopen opens it (the key store asked first),
    // without a stream: a file on disk is read whole at once (one read when it ends short of the
    // room read into, no read only to be told of its end), its lines taken from memory with the
    // stream's traces; a registry-backed table line by line through OS_FILE_fgets, its key closed
    // with the lines. opened() tells whether it could be opened. private_lines: the file layer's
    // traces never show a line in the clear.
    FileLines(const char* path, bool private_lines);
    ~FileLines();
    FileLines(const FileLines&) = delete;
    FileLines& operator=(const FileLines&) = delete;
    bool opened() const { return file_ != nullptr; }
    int operator()(char* buffer, int size);

private:
    fd_reg* file_;
    std::string text_;
    bool started_ = false;
    bool whole_ = false;
    std::size_t pos_ = 0;
    fd_reg own_{};   // the record of a file opened by path
    bool owns_ = false;
};

// Frees a list of GM_PARAM_table records whose entries are lists of sub-tables.
void clear_subtable_tables(ULVLIST_handle_typ* tables);

// Frees a list of cached records (tables or sub-tables), each owning its entry list. The entries'
// nodes go where a cleared list's go (the thread keeps some for its next lists): a cache cleared
// and loaded again reads its tables into them.
template <typename Record>
int clear_record_list(ULVLIST_handle_typ* records) {
    if (records == nullptr) return GM_RC_FAIL;
    for (ULVLIST_node* n = records->head; n != nullptr; n = n->next) {
        GM_PARAM_list_clear(&reinterpret_cast<Record*>(n->data)->entries);
    }
    ULVLIST_clear(records);
    return GM_RC_OK;
}

// The heap blocks the calling thread keeps of its cleared lists' nodes (see GM_PARAM_list_clear):
// each node, its entry's block and the thread's record of them. Their number moves with what the
// thread reads and clears; a caller that must see a piece of work allocate as many blocks as it
// frees (the fuzz targets, for libFuzzer's leak check) makes up for that move.
std::size_t kept_node_blocks();

}  // namespace gm_param
