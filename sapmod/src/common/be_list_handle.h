// The handle of one open list of the LIST, CLIREQ and JCL data calls: a fixed-size record that
// the data-open call builds, the host holds as an opaque pointer between the calls, and the
// close call frees.
//
// The module's container requests clear a whole handle and leave the container's answer in
// xmlResponse (heap memory of the C library, freed with the handle). Every other member belongs
// to the list family. The record stays trivially copyable: it is cleared with memset and the
// data-open call copies the handle it built into the one it hands out.
#pragma once

#include <cstdint>
#include <type_traits>

inline constexpr int BE_LIST_TAG_SIZE = 65;          // an element name and its NUL
inline constexpr int BE_LIST_MAX_VALUES = 100;       // values (cells) of an entry
inline constexpr int BE_LIST_CELL_SIZE = 256;        // bytes of a cell
inline constexpr int BE_LIST_CELL_TEXT_MAX = 255;    // characters of a cell a read delivers
inline constexpr int BE_LIST_ENTRY_SIZE = BE_LIST_MAX_VALUES * BE_LIST_CELL_SIZE;   // 25,600
inline constexpr int BE_LIST_DOC_ENTRY_SIZE = 2048;  // the job-documentation entry
inline constexpr int BE_LIST_HEADER_SIZE = 4096;     // the request's HEADER element and its NUL

// The entries of a list, kept compactly (be_list.h): of each entry only what a read can show.
struct be_list_entries;

// How entries become XML.
struct list_data_typ {
    std::int16_t num_of_values;                                   // values per entry, 1 to 100
    std::uint32_t max_entries;                                    // entries a read delivers at most
    char parent_tag[BE_LIST_TAG_SIZE];                            // wraps each entry; empty: none
    char value_tags[BE_LIST_MAX_VALUES][BE_LIST_TAG_SIZE];        // element of value i
    char trailer_tag[BE_LIST_TAG_SIZE];                           // once after the last entry; empty: none
};

struct list_handle {
    char* xmlResponse;             // configuration-manager handles: the response text (the handle owns it)
    be_list_entries* ItTable;      // the entries, in the order they were appended; none: no entries
    std::uint32_t current_line;    // reads served (entry lists) or 1,000-character chunks returned
    list_data_typ list_data;
    std::int32_t zelcon_flag;      // 1: configuration-manager handle (chunked response text)
    char xml_header[BE_LIST_HEADER_SIZE];   // the HEADER element of the request that opened the list
};

static_assert(std::is_trivially_copyable_v<list_handle>, "list_handle is copied and cleared as bytes");
static_assert(std::is_standard_layout_v<list_handle>, "list_handle layout");
