// Change detection and dumping of watched ranges.
//
// How a range lives:
// - TensorMonitor::watched_ holds the ranges compared after each traced return, and WatchedCount() is
//   its size, so the traced path pays one relaxed load once nothing needs comparing.
// - TensorMonitor::failed_ holds ranges whose read failed (never readable, or freed later). Each
//   failure is logged once with a WATCH row carrying `error`; the range is then left alone (no read,
//   no log) until it is watched again or removed, so a freed tensor cannot flood the log.
// - A range that used up its dump count is in neither map; the dumper still knows it, so remove
//   reports it as removed.
// - dump_nums counts every dump file of a range, the INITIAL one included: 1 keeps only the initial
//   content, 0 dumps nothing, any negative count means no limit.
// - Dump files and their DUMP rows are made only while the judge table lets DUMP through (event
//   tracing on, level 1). A range watched while they are off keeps its content from the watch call
//   and writes it as INITIAL at the first check after they come on, then compares as usual.
// - Each run folder starts every range it dumps with an INITIAL dump of the last dumped content (the
//   baseline), sequence numbers from 0: when the output changes, or in a forked child, the new
//   folder is complete on its own.
// - A repeated watch of an address replaces the earlier watch whole (settings, baseline, count).
//   Removing an address that is not watched writes no row and logs a warning.
//
// Where a range is checked (RangeOptions, given through varnis_watch_options before the watch call):
// - every = 1: after each traced return, naming the function that returned (the default);
// - every = N > 1: after every N-th traced return, naming the interval ("N returns up to f");
// - every = 0: only at explicit checks (CheckAtBoundary: a marked step, optimizer.step(), a module
//   hook), naming the label the package gives ("step 12", "module fc1 forward"). The traced path
//   pays nothing for these: WatchedCount() counts only ranges that a traced return may check.
// - untilNan: no dump until the content holds a NaN or an infinity (of the float format `nanKind`,
//   in the elements the shape and stride Attr items place, when the range is a view with gaps);
//   that content is dumped once, with `nan:1`, and the range is retired. Changes before it only move
//   the baseline.
// DUMP rows carry `step` once a step number was set (SetWatchStep).
// - Every run folder that gets a dump of a range also has its WATCH ADD row (with the tensor's layout):
//   a range watched while WATCH rows were off, or dumped into a new run folder (a forked child, a new
//   output), is announced again there before its first dump.
//
// Cost: per check, one process_vm_readv call reads every watched range into a buffer kept for it,
// and memcmp compares it with a kept copy of the last dump (exact, and faster than hashing the
// buffer). On a change the two buffers swap, so a check that finds nothing allocates nothing.
// A dump of at most DEFERRED_DUMP_MAX bytes is copied into the DUMP event, and the draining thread
// writes the file just before it formats the row (so a flush that sees the row sees the file); the
// traced thread makes no file. Larger ranges, and any dump while DEFERRED_DUMP_BUDGET bytes already
// wait, are written by the checking thread itself.
//
// Locks: TensorMonitor, then TensorDumper, then the run folder's while dump files are written
// (service/fork_guard.h). Rows and log lines take the ConfigManager lock, which comes first, so they
// are made only after the first two are released.
#ifndef TARVEX_SERVICE_TENSOR_WATCH_H
#define TARVEX_SERVICE_TENSOR_WATCH_H

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host_interface/tensor_monitor.h"
#include "service/store/event_buffer.h"

namespace Varnis {

class Run;

// Bytes of one range, left uninitialised: a huge range must not be touched before it is read.
class ByteBuffer {
public:
    // False when the memory cannot be had.
    bool Allocate(uint64_t size);
    void Release();
    unsigned char* Data() const { return data_.get(); }
    void Swap(ByteBuffer& other) { data_.swap(other.data_); }

private:
    struct FreeDeleter {
        void operator()(unsigned char* p) const;
    };
    std::unique_ptr<unsigned char[], FreeDeleter> data_;
};

enum class RangeStatus : uint8_t { ACTIVE, FAILED, EXHAUSTED };

// How the float elements of a range are laid out, for the NaN watch.
enum class FloatKind : uint8_t { NONE = 0, F32, F64, F16, BF16 };

// One dimension of a strided tensor: elements along it, and the distance between them in elements.
struct ElementDim {
    uint64_t size = 0;
    uint64_t stride = 0;
};

struct RangeOptions {
    std::string attrs;  // more Attr items of the WATCH ADD row ("key\tvalue" lines)
    uint32_t every = 1;
    bool untilNan = false;
    FloatKind nanKind = FloatKind::NONE;
    // Where the elements lie in the range, for the NaN watch of a view with gaps (ElementDims);
    // empty: every element-wide word of the range is an element.
    std::vector<ElementDim> dims;
};

struct WatchedRange {
    uint64_t ptr = 0;
    uint64_t size = 0;
    std::string name;      // dump name given at watch time
    std::string fileBase;  // that name made safe for a file name
    int limit = -1;        // dump_nums given at watch time
    int64_t dumps = 0;     // dump files made for this watch
    bool initialPending = false;
    RangeStatus status = RangeStatus::ACTIVE;
    ByteBuffer last;     // content of the last dump; before the first, the content at watch time
    ByteBuffer scratch;  // where each check reads the current content
    int readError = 0;   // result of the last read: 0 or an errno
    RangeOptions options;
    bool nanAtStart = false;  // until-NaN range whose content held a NaN when watched
    const Run* announcedIn = nullptr;  // the run whose folder has this watch's WATCH ADD row
};

struct WatchState {
    std::unordered_map<uint64_t, WatchedRange> ranges;  // every watched range, by start address
    std::vector<WatchedRange*> active;                  // the ranges of TensorMonitor::watched_
    std::vector<iovec> localIov;                        // reused by every check
    std::vector<iovec> remoteIov;
    std::unordered_map<std::string, uint64_t> nextSeq;  // next sequence number in `run`, by file base name
    const Run* run = nullptr;                           // the run whose folder the dumps went to
    std::string dumpFailure;                            // why dump/ cannot be had now (said once)
    std::unordered_map<uint64_t, RangeOptions> pending;  // options for the next watch of an address
    std::vector<WatchedRange*> selected;                 // the ranges of the check under way
    uint64_t returns = 0;                                // traced returns checked so far
};

// Where one check happens: after a traced return, or at a boundary the package names.
struct CheckPoint {
    const std::string* caller = nullptr;     // the function that returned, or the boundary's label
    bool boundary = false;                   // an explicit check: ranges with every = 0
    uint64_t returnNo = 0;                   // which traced return (not a boundary)
    const std::vector<uint64_t>* ptrs = nullptr;  // boundary: only these ranges (null or empty: all)
};

// Entry points of TensorMonitor's and CheckWatchedAfterReturn's work; friend of both singletons.
class TensorWatchEngine {
public:
    static void Add(MonitoredTensor& tensor);
    static void Remove(MonitoredTensor& tensor);
    static void Check(const std::string& caller);
    static void CheckAtBoundary(const std::string& label, const std::vector<uint64_t>& ptrs);
    static void SetOptions(uint64_t ptr, RangeOptions options);

private:
    static void CheckAt(const CheckPoint& point);
    // Writes what is due: pending INITIAL dumps, and with a caller the CHANGED ones of the check.
    static void WriteDue(const CheckPoint& point);
    static bool DumpsEnabled();
};

// Compares every watched range with its last dump and dumps the changed ones, naming `caller` (the
// readable name of the function that just returned). Runs on the traced thread with the interpreter
// lock held. Callers test TensorMonitor::GetInstance().WatchedCount() first, so an unwatched process
// pays one relaxed load per event.
void CheckWatchedAfterReturn(const std::string& caller);

// The step number DUMP rows carry from now on (0: none).
void SetWatchStep(int64_t step);

// Writes the dump file of a DUMP event whose content was left to the draining thread (TEXT_CONTENT),
// into the folder of `run`; a failure is added to `row`'s Attr as `error` and logged. Ranges up to
// DEFERRED_DUMP_MAX bytes, while less than DEFERRED_DUMP_BUDGET bytes wait, are dumped this way: the
// traced thread copies the bytes instead of making a file.
constexpr uint64_t DEFERRED_DUMP_MAX = 64 * 1024;
constexpr uint64_t DEFERRED_DUMP_BUDGET = 64 * 1024 * 1024;
struct DumpRow;
void WriteDeferredDump(Run* run, const EventView& event, DumpRow& row);

// Whether `size` bytes at `data`, elements of the format `kind`, hold a NaN or an infinity: only the
// elements `dims` places (all element-wide words when empty), so a NaN in a gap of a view is not
// the view's.
bool HoldsNonFinite(const unsigned char* data, uint64_t size, FloatKind kind,
                    const std::vector<ElementDim>& dims = {});

// The element dimensions of a watched tensor from the `shape` and `stride` items of its WATCH ADD
// Attr ("3x4", "4x1"), simplified for the scan: dimensions of one element or of stride 0 (repeats
// of the same elements) dropped, and dimensions that continue each other merged. Empty, meaning
// "scan every word", when the items are missing or malformed, when the elements fill the range
// without gaps, or when they do not fit a range of `size` bytes of `itemsize`-byte elements.
std::vector<ElementDim> ElementDims(const std::string& attrs, uint64_t size, uint64_t itemsize);

// The file base name for a dump name: bytes other than ASCII letters, digits, '_', '-', '.' and
// complete UTF-8 sequences become '_', and so does a '.' that starts the name or follows another
// '.'. Cut to 96 bytes at a character boundary. An empty name gives "addr_0x<ptr>".
std::string DumpFileBase(const std::string& name, uint64_t ptr);

// Copies `size` bytes at `addr` of this process into `dst` through process_vm_readv. 0 or an errno;
// an unmapped or unreadable range answers EFAULT (or what the kernel says) and never faults.
int ReadOwnMemory(uint64_t addr, uint64_t size, unsigned char* dst);

// Reads every range of `ranges` into its scratch buffer, as few system calls as possible, and sets
// each one's readError. `localIov`/`remoteIov` are scratch space kept by the caller.
void ReadRanges(const std::vector<WatchedRange*>& ranges, std::vector<iovec>& localIov,
                std::vector<iovec>& remoteIov);

}  // namespace Varnis

#endif
