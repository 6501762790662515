// The run folder on disk: <output>/tarvex_<YYYYMMDD-hhmmss>_<pid> with tarvex.db, tarvex.log and dump/.
//
// Made on first need, then reached only through a descriptor of its own: tarvex.log, dump/ and the
// dump files are made relative to it and never through a link, and SQLite reaches tarvex.db through
// /proc/self/fd, so a folder or link put in its place after it was made (by another user of a shared
// output folder) redirects nothing. Closed while its run idles and opened again by path only if the
// path still names the same folder.
#ifndef TARVEX_SERVICE_STORE_RUN_FOLDER_H
#define TARVEX_SERVICE_STORE_RUN_FOLDER_H

#include <sys/types.h>

#include <string>

namespace Varnis {

// Not thread-safe: its run serialises every use.
class RunFolder {
public:
    explicit RunFolder(std::string output) : output_(std::move(output)) {}
    ~RunFolder() { Close(); }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    const std::string& Output() const { return output_; }
    // The folder's path; empty until it is made.
    const std::string& Path() const { return path_; }
    bool Made() const { return !path_.empty(); }
    bool IsOpen() const { return fd_ >= 0; }

    // Makes the folder with an empty tarvex.db and tarvex.log, or opens the one made before. False
    // with the reason in `error`; a folder this call made is then removed again. `warning` is set
    // when the output folder lets another user replace what is made in it.
    bool Open(std::string& error, std::string& warning);
    void Close();
    // Removes the folder with the files it was made with, unless dump files were written in it;
    // afterwards the folder counts as never made.
    void Discard();

    // The name under which SQLite opens tarvex.db of this very folder; valid while open.
    std::string DatabasePath() const;
    // Appends `text` to tarvex.log; false when it could not be written.
    bool AppendLog(const std::string& text);
    // dump/, made on first need: a descriptor, or -1 with the reason in `error`.
    int DumpFolder(std::string& error);
    bool HasDumpFolder() const { return dumpFd_ >= 0; }

private:
    bool Make(std::string& error, std::string& warning);
    bool Reopen(std::string& error);
    bool OpenLog(std::string& error);

    const std::string output_;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    int fd_ = -1;
    int logFd_ = -1;
    int dumpFd_ = -1;
};

}  // namespace Varnis

#endif
