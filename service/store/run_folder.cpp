/*
 * Makes a per-run folder under an output folder, holding a database file, a log and a dump/
 * subfolder, and keeps it reachable through its own directory descriptor. Open either makes a new,
 * uniquely named folder or reopens the recorded path. Make stores the folder's device and inode,
 * and Reopen refuses a folder that does not match them. The log, dump/ and the database path all
 * work relative to fd_, so they need a successful Open first. Close drops every descriptor, and
 * Discard deletes the folder.
 */
#include "service/store/run_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace Varnis {
namespace {

constexpr const char* DATABASE = "tarvex.db";
constexpr const char* LOG = "tarvex.log";
constexpr const char* DUMP = "dump";

std::string ErrnoText(const std::string& what, int err) {
    return what + ": " + std::strerror(err);
}

// Creates each prefix that ends before a slash, then the whole path, and accepts folders that
// already exist. Starting the search at pos + 1 skips a leading slash: for "/a/b" it makes "/a",
// then "/a/b" (substr with npos).
bool MakeDirs(const std::string& path, std::string& error) {
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        std::string partial = path.substr(0, pos);
        if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            error = ErrnoText("cannot create folder " + partial, errno);
            return false;
        }
    }
    return true;
}

// Exactly `mode`, whatever the umask.
bool OpenNew(int dirFd, const char* name, int flags, int& fd, std::string& error) {
    // The 0600 given with O_CREAT is reduced by the umask, so fchmod then sets it exactly.
    // O_NOFOLLOW refuses a symlink put in the name's place. Only the database is opened with
    // O_EXCL, so Reopen appends to the existing log.
    fd = ::openat(dirFd, name, flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        error = ErrnoText(std::string("cannot create ") + name, errno);
        return false;
    }
    return true;
}

// Why another user could replace what is made in the output folder, or empty.
std::string OutputWarning(const std::string& output, const struct stat& st) {
    // A folder owned by root is not reported.
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return "the output folder " + output + " belongs to another user (uid " + std::to_string(st.st_uid) +
               "), who can replace the run folders made in it";
    }
    // The sticky bit keeps other users from renaming or deleting entries they do not own, so a
    // shared sticky folder gets no warning.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "the output folder " + output + " can be written by other users (mode " + mode +
               ", no sticky bit), who can replace the run folders made in it";
    }
    return {};
}

}  // namespace

bool RunFolder::Open(std::string& error, std::string& warning) {
    if (fd_ >= 0) {
        return true;
    }
    // Made is true once a folder exists on disk, so later opens after an idle Close go through
    // Reopen rather than making a second folder.
    return Made() ? Reopen(error) : Make(error, warning);
}

bool RunFolder::Make(std::string& error, std::string& warning) {
    if (!MakeDirs(output_, error)) {
        return false;
    }
    int outFd = ::open(output_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (outFd < 0 || ::fstat(outFd, &st) != 0) {
        error = ErrnoText("cannot open output folder " + output_, errno);
        if (outFd >= 0) {
            ::close(outFd);
        }
        return false;
    }
    warning = OutputWarning(output_, st);

    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    const std::string base = std::string("tarvex_") + stamp + "_" + std::to_string(::getpid());
    std::string name;
    // The first try uses the bare timestamp-and-pid name, then _1, _2 and so on. Only EEXIST leads
    // to another try, up to 1000 suffixes.
    for (int attempt = 0;; ++attempt) {
        name = attempt == 0 ? base : base + "_" + std::to_string(attempt);
        if (::mkdirat(outFd, name.c_str(), 0700) == 0) {
            break;
        }
        if (errno != EEXIST || attempt >= 1000) {
            error = ErrnoText("cannot create run folder " + output_ + "/" + name, errno);
            ::close(outFd);
            return false;
        }
    }
    path_ = output_ + "/" + name;
    int dbFd = -1;
    fd_ = ::openat(outFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The name is opened relative to outFd without following links. A different owner means
    // something else took the name between mkdirat and openat.
    bool ok = fd_ >= 0 && ::fstat(fd_, &st) == 0;
    if (!ok) {
        error = ErrnoText("cannot open run folder " + path_, errno);
    } else if (st.st_uid != ::geteuid()) {
        ok = false;
        error = "run folder " + path_ + " was replaced while it was made";
    } else if (::fchmod(fd_, 0700) != 0) {
        ok = false;
        error = ErrnoText("cannot set the mode of run folder " + path_, errno);
    }
    // tarvex.db is made here so that SQLite (and its -wal and -shm files, which copy the mode) keep 0600.
    ok = ok && OpenNew(fd_, DATABASE, O_RDWR | O_EXCL, dbFd, error) && OpenLog(error);
    if (dbFd >= 0) {
        ::close(dbFd);
    }
    if (ok) {
        // Kept so that Reopen can tell this folder from one later put at the same path.
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    } else {
        // Nothing half-made is left behind: the next attempt makes a new folder.
        if (fd_ >= 0) {
            ::unlinkat(fd_, DATABASE, 0);
            ::unlinkat(fd_, LOG, 0);
        }
        // Descriptors are released before the now empty folder is removed through outFd.
        Close();
        ::unlinkat(outFd, name.c_str(), AT_REMOVEDIR);
        path_.clear();
    }
    ::close(outFd);
    return ok;
}

bool RunFolder::Reopen(std::string& error) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        error = ErrnoText("cannot open run folder " + path_, errno);
    } else if (st.st_dev != dev_ || st.st_ino != ino_) {
        // Device and inode must match those from Make.
        error = "run folder " + path_ + " was replaced by another folder since the run began";
    } else if (OpenLog(error)) {
        return true;
    }
    Close();
    return false;
}

bool RunFolder::OpenLog(std::string& error) {
    return OpenNew(fd_, LOG, O_WRONLY | O_APPEND, logFd_, error);
}

void RunFolder::Close() {
    for (int* fd : {&dumpFd_, &logFd_, &fd_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

void RunFolder::Discard() {
    std::string error;
    if (!Made() || (fd_ < 0 && !Reopen(error))) {
        return;
    }
    // Removing dump/ fails with ENOTEMPTY once dumps were written, while ENOENT means dump/ was
    // never made.
    if (::unlinkat(fd_, DUMP, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return;  // dumps were written: they are kept, with the log that tells what happened
    }
    for (const char* name : {"tarvex.db-wal", "tarvex.db-shm", DATABASE, LOG}) {
        ::unlinkat(fd_, name, 0);
    }
    Close();
    ::rmdir(path_.c_str());
    // With path_ empty, Made is false, so a later Open makes a fresh folder.
    path_.clear();
}

std::string RunFolder::DatabasePath() const {
    // Without /proc (a bare chroot), the path is the only name there is.
    static const bool haveProc = ::access("/proc/self/fd", X_OK) == 0;
    if (!haveProc) {
        return path_ + "/" + DATABASE;
    }
    // The /proc/self/fd entry resolves to the directory fd_ holds, whatever the path names now; it
    // needs fd_ open.
    return "/proc/self/fd/" + std::to_string(fd_) + "/" + DATABASE;
}

bool RunFolder::AppendLog(const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    // Retries partial writes and EINTR. Empty text returns true, and a closed log with text left
    // returns false.
    while (left > 0 && logFd_ >= 0) {
        ssize_t n = ::write(logFd_, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return left == 0;
}

int RunFolder::DumpFolder(std::string& error) {
    // Returns the cached descriptor when dump/ is already open. When the folder is closed, Close
    // has set dumpFd_ to -1, so -1 comes back with an error.
    if (dumpFd_ >= 0 || fd_ < 0) {
        if (fd_ < 0) {
            error = "run folder is not open";
        }
        return dumpFd_;
    }
    // EEXIST is accepted because dump/ outlives Close and Reopen; O_NOFOLLOW and fchmod below
    // still apply to it.
    if (::mkdirat(fd_, DUMP, 0700) != 0 && errno != EEXIST) {
        error = ErrnoText("cannot create " + path_ + "/" + DUMP, errno);
        return -1;
    }
    dumpFd_ = ::openat(fd_, DUMP, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dumpFd_ < 0 || ::fchmod(dumpFd_, 0700) != 0) {
        error = ErrnoText("cannot open " + path_ + "/" + DUMP, errno);
        if (dumpFd_ >= 0) {
            ::close(dumpFd_);
            dumpFd_ = -1;
        }
    }
    return dumpFd_;
}

}  // namespace Varnis
