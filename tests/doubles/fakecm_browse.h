// The control of the browse control module double (fakecm_browse.cc, built as fakecm_browse.so):
// its BROWSE object appends the scripted 720-byte entries to the agent's entry list during
// DataOpen. A test finds these functions by name in the loaded module.
#pragma once

struct FakeBrowseScript {
    int open_rc = 0;               // DataOpen result (non-zero: the error record says why)
    // Entries, one per line: "type|name|size|date|drive name|drive type".
    char entries[16384] = "";
    int generated = 0;             // > 0: this many files more, named by name_char repeated
    int name_length = 0;
    char name_char = 'f';
    char resolved_path[256] = "";  // non-empty: written over the path entry's text
};

extern "C" {
using fakebrowse_set_fn = void (*)(const FakeBrowseScript* script);
// The attributes of the last DataOpen, "NAME=value" per line, in their order.
using fakebrowse_attrs_fn = const char* (*)();
}
