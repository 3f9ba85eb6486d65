// Whether a file may be loaded or run as code by the agent, which runs as root: the check applied
// to control-module libraries, security modules and the programs and scripts the agent starts.
// The file is judged as it is opened and handed on open, so that what runs is what was judged.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// A file the rule accepted, held open (read-only, close-on-exec) from the moment it was judged.
// Loading or starting it through fd() (lib_open_file, launch_detached, job_start) uses that very
// file, whatever its path names by then. Closed when it goes.
class TrustedFile {
public:
    TrustedFile() = default;
    ~TrustedFile();
    TrustedFile(TrustedFile&& other) noexcept;
    TrustedFile& operator=(TrustedFile&& other) noexcept;
    TrustedFile(const TrustedFile&) = delete;
    TrustedFile& operator=(const TrustedFile&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The OS path it was judged under, as given (relative ones stay relative): the name a
    // started program or a loader message shows.
    const std::string& path() const { return path_; }
    // The folder that holds it, as the walk reached and judged it (an O_PATH descriptor), and
    // its name there: for what must find the file by a name in its real folder (the loader).
    int folder_fd() const { return folder_fd_; }
    const std::string& name() const { return name_; }
    void close();

private:
    friend bool open_trusted(std::string_view os_path, TrustedFile* out, std::string* reason);
    int fd_ = -1;
    int folder_fd_ = -1;
    std::string path_;
    std::string name_;
};

// Judges the file os_path names (an OS path; a relative one is taken from the current directory)
// and opens it. It passes when it is a regular file that the file and every folder on the way to
// it from "/" belong to root or to the effective user and that neither group nor others may
// write. The path is walked one component at a time through descriptors, the way the kernel
// resolves it, and each thing judged is the thing used next: the folders holding each link, the
// folders and file of its target. Two rules for folders others may write: a folder owned by
// root with the sticky bit (like /tmp) passes, since nobody else can rename or replace the
// entries they do not own there; but a link in such a folder counts only when it belongs to root
// or to the effective user, as the kernel's protected-links rule has it, since its owner could
// otherwise point it elsewhere at any moment. A link's mode means nothing and is not looked at.
// True with the file open in *out (an open file there is closed first). Otherwise false with
// the reason (naming the path that failed) in *reason (optional) and errno: ENOENT or ENOTDIR
// when the file or a folder on the way is not there, EACCES when the rule refuses it, else what
// the system said.
bool open_trusted(std::string_view os_path, TrustedFile* out, std::string* reason);

// The same for a system path (mapped like any file path; ".dll" stands for ".so") that must in
// addition be, links and ".." followed, a file inside base_dir.
bool open_trusted_code(std::string_view path, std::string_view base_dir, TrustedFile* out, std::string* reason);

// The judgement alone, for callers that only report it; what is then loaded or started should
// be the file open_trusted hands on.
bool trusted_file(std::string_view os_path, std::string* reason);
bool trusted_code_path(std::string_view path, std::string_view base_dir, std::string* reason);

// Whether errno after a failed open_trusted says the file (or a folder on its way) is not there,
// rather than refused.
bool trust_missing(int error);

}  // namespace plat
