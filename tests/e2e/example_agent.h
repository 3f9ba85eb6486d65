// The example agent directory (examples/agent) as a user sets it up: copied to its place and
// made ready by its prepare.sh with the programs of this build tree; and the editing of its
// table files that a run puts over it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// The example agent directory of the sources and the build tree whose programs prepare.sh places.
std::string example_agent_dir();
std::string build_tree();

// Runs a program with its arguments (no shell), its output appended to the file output; its exit
// code (128 + the signal when killed, -1 when it could not be started).
int run_program(const std::vector<std::string>& args, const std::string& output);

// Copies the example into dir (an existing directory; files of the same name are replaced) and
// runs its prepare.sh --build <tree>. false with the reason (the copy's error or prepare.sh's
// output) in *why.
bool prepare_example_agent(const std::string& example, const std::string& tree, const std::string& dir,
                           std::string* why);

// The "KEY value" lines of a table file's text in file order (comments and blank lines left out;
// a section line "[NAME]" as the key "[NAME]" with no value).
std::vector<std::pair<std::string, std::string>> table_pairs(const std::string& text);

// A table file's text with one key set: in the section "[NAME]" (up to the next section) or, with
// an empty section, anywhere in the file. The key's line is replaced where it stands, else added
// at the section's end (a missing section is added at the file's end). Comments stay.
std::string with_value(const std::string& text, const std::string& section, const std::string& key,
                       const std::string& value);

// An XML text with the content of its first element <name> replaced; the text unchanged when it
// has no such element.
std::string with_element(const std::string& text, const std::string& name, const std::string& value);

std::string read_file(const std::string& path);

// What a directory made from the example may have changed in the example's data (DATA and
// cm/SAP/data): keys of a table ("DATA/CONFIG.dat" -> "AGENT_DIR", "DATA/sapacc.dat" ->
// "[XBP20ACC]SAPR3-PASSWD"), elements of an XML file ("Port"), and files that the example does
// not have ("cm/SAP/data/xt_sync" -> "*").
using Allowed = std::map<std::string, std::set<std::string>>;

// Every difference of the directory's data from the example's that allowed does not name, one
// readable line each ("DATA/CONFIG.dat: key COMMRETCNT: 20 in the example, 2 here"). Tables are
// compared key by key (comments, order and the padding of a saved table do not count).
std::vector<std::string> differences_from_example(const std::string& example, const std::string& dir,
                                                  const Allowed& allowed);

}  // namespace e2e
