// The case-insensitive name lookup of the path mapping (plat_fs.cpp), with the names of
// recently searched directories kept in memory.
//
// A search for a name that does not exist under its exact spelling used to read the whole
// directory each time; a walk creating N new files in a directory of M entries read it N
// times. The names of a searched directory are now kept, and the kernel reports every entry
// created, removed or renamed in it afterwards (inotify); each report is applied before the
// next answer from its directory (one whose change times have not moved since a search that
// applied them all, and had settled by then, has none waiting: its answer needs no read of the
// reports). An answer is therefore the one a fresh read of the directory would give,
// including for entries other processes add under another case. A small directory (under 256
// entries) is kept from its second search on: one that is searched once (a walk through it)
// holds no watch, one searched again and again (a file looked for by every request) is not
// read each time. Directories whose changes are not reported reliably (network file systems)
// and directories that cannot be watched (the system's limit on watches) are read each time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat::detail {

// The entry of dir whose name equals comp without regard to case (the same comparison as
// strcasecmp in the calling thread's locale); empty when none does. Several spellings of one
// name give the first in byte order. *dir_found (when given) tells whether dir could be read
// as a directory. Safe to call from several threads.
std::string find_case_insensitive(std::string_view dir, std::string_view comp, bool* dir_found = nullptr);

// The same answer when dir's names are kept (true, *found set, empty when no entry matches):
// no read of the directory. False, with nothing asked of dir but its status, when they are not.
bool find_kept(std::string_view dir, std::string_view comp, std::string* found);

// find_kept, also telling in *exact whether an entry is named comp byte for byte (*found then
// holds the spelling first in byte order, which may be another).
bool find_kept_exact(std::string_view dir, std::string_view comp, std::string* found, bool* exact);

// Whether the folder dir (its name may end in a separator) is missing under every spelling, as
// the kept names of the folder above it show: true only when those are kept and hold no name
// equal to dir's last one without regard to case. They follow every entry made afterwards (a
// folder made later, by any process, ends the answer), so a path below a folder that is not there
// is known missing without a look at each of its folders. False (nothing known) when the names
// above are not kept, or when dir's last name is "." or "..".
bool folder_missing_kept(std::string_view dir);

// Every name of dir ("." and ".." with them, each spelling of a name, in no order) appended to
// *names when dir's names are kept (true): no read of the directory. A directory listed before
// (as find_case_insensitive's searched before) is kept from this listing on. False, with nothing
// asked of dir but its status, when they are not: the caller reads it. *no_dir (when given) tells
// whether that status showed no directory there as written.
bool list_kept(std::string_view dir, std::vector<std::string>* names, bool* no_dir = nullptr);

// While one lives in the thread, a directory whose kept names this thread has brought up to
// date once in it (its status, then every report) answers again from them without its status or
// the reports: the looks of one short step (one call) share one check. A change this thread has
// made through the file layer (note_own_change) ends that: the next look checks again. Changes made
// meanwhile by other processes and threads are seen by the first look after it. Nested ones are one.
class LooksHeld {
public:
    LooksHeld();
    ~LooksHeld();
    LooksHeld(const LooksHeld&) = delete;
    LooksHeld& operator=(const LooksHeld&) = delete;
};

// Called by the file layer of this thread after it made, removed or renamed an entry (or tried).
void note_own_change();

// How many changes note_own_change has counted in this thread: the same count twice means the
// thread changed no entry in between.
std::uint64_t own_changes();

// Directories with at least this many entries are kept from their first search; gives the previous bound (tests).
std::size_t set_min_kept_entries(std::size_t entries);

// Forgets every kept directory (tests; the next search reads afresh).
void drop_dir_cache();

// How many directories are kept right now (tests).
int kept_dir_count();

}  // namespace plat::detail
