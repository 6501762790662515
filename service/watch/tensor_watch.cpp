// Reading, comparing and dumping watched ranges; how a range lives is told in tensor_watch.h.
#include "service/watch/tensor_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "host_interface/client_process.h"
#include "host_interface/event_trace_manager.h"
#include "host_interface/utility.h"
#include "service/store/event_rows.h"
#include "service/store/log_record.h"
#include "service/store/rows.h"
#include "service/store/run_store.h"
#include "service/text_util.h"

namespace Varnis {
namespace {

// Bytes moved by one system call at most (the kernel's own cap is just under 2 GiB).
constexpr uint64_t MAX_CALL_BYTES = 1ull << 30;
// iovec entries per process_vm_readv call (the kernel's IOV_MAX).
constexpr size_t MAX_IOV = 1024;
constexpr size_t MAX_FILE_BASE = 96;
constexpr const char* SOURCE_FILE = "tensor_watch.cpp";

std::atomic<int64_t> g_watchStep{-1};  // -1: no step marked yet (steps count from 0)
// Bytes of dumps handed to the draining thread and not yet written. A forked child starts with its
// parent's count: at worst it writes more of its dumps itself.
std::atomic<uint64_t> g_deferredBytes{0};

// Whether a dump of `size` bytes is left to the draining thread; if so, counted as waiting.
bool DeferDump(uint64_t size) {
    if (size == 0 || size > DEFERRED_DUMP_MAX) {
        return false;
    }
    uint64_t waiting = g_deferredBytes.load(std::memory_order_relaxed);
    do {
        if (waiting + size > DEFERRED_DUMP_BUDGET) {
            return false;
        }
    } while (!g_deferredBytes.compare_exchange_weak(waiting, waiting + size, std::memory_order_relaxed));
    return true;
}

// Whether a check looks at `range`.
bool Selected(const WatchedRange& range, const CheckPoint& point) {
    const uint32_t every = range.options.every;
    if (point.boundary) {
        return every == 0 && (point.ptrs == nullptr || point.ptrs->empty() ||
                              std::find(point.ptrs->begin(), point.ptrs->end(), range.ptr) != point.ptrs->end());
    }
    return every == 1 || (every > 1 && point.returnNo % every == 0);
}

void SelectRanges(WatchState& ws, const CheckPoint& point) {
    ws.selected.clear();
    for (WatchedRange* range : ws.active) {
        if (range->status == RangeStatus::ACTIVE && Selected(*range, point)) {
            ws.selected.push_back(range);
        }
    }
}

// What a DUMP row names as the changer: the function, or the interval the check closes.
std::string CulpritText(const WatchedRange& range, const CheckPoint& point) {
    if (!point.boundary && range.options.every > 1) {
        return std::to_string(range.options.every) + " returns up to " + *point.caller;
    }
    return *point.caller;
}

template <typename Word>
bool ExponentAllOnes(const unsigned char* at, Word mask) {
    Word word;
    std::memcpy(&word, at, sizeof(Word));
    return (word & mask) == mask;
}

template <typename Word>
bool AnyExponentAllOnes(const unsigned char* data, uint64_t size, Word mask, const std::vector<ElementDim>& dims) {
    if (dims.empty()) {
        for (uint64_t at = 0; at + sizeof(Word) <= size; at += sizeof(Word)) {
            if (ExponentAllOnes<Word>(data + at, mask)) {
                return true;
            }
        }
        return false;
    }
    // An odometer over the outer dimensions; the innermost one is walked by its stride. ElementDims
    // made sure every element lies inside the range.
    const ElementDim inner = dims.back();
    std::vector<uint64_t> index(dims.size() - 1, 0);
    while (true) {
        uint64_t base = 0;
        for (size_t d = 0; d < index.size(); ++d) {
            base += index[d] * dims[d].stride;
        }
        for (uint64_t i = 0; i < inner.size; ++i) {
            if (ExponentAllOnes<Word>(data + (base + i * inner.stride) * sizeof(Word), mask)) {
                return true;
            }
        }
        size_t d = index.size();
        while (d > 0 && ++index[d - 1] == dims[d - 1].size) {
            index[--d] = 0;
        }
        if (d == 0) {
            return false;
        }
    }
}

uint64_t FloatWidth(FloatKind kind) {
    switch (kind) {
        case FloatKind::F64:
            return 8;
        case FloatKind::F32:
            return 4;
        case FloatKind::F16:
        case FloatKind::BF16:
            return 2;
        case FloatKind::NONE:
            break;
    }
    return 0;
}

// "3x4" as {3, 4}; "" as no numbers (a tensor of no dimension). False on anything else.
bool ParseNumbers(const std::string& text, std::vector<uint64_t>& out) {
    out.clear();
    if (text.empty()) {
        return true;
    }
    uint64_t n = 0;
    bool digits = false;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == 'x') {
            if (!digits) {
                return false;
            }
            out.push_back(n);
            n = 0;
            digits = false;
        } else if (text[i] >= '0' && text[i] <= '9' && n <= (UINT64_MAX - 9) / 10) {
            n = n * 10 + static_cast<uint64_t>(text[i] - '0');
            digits = true;
        } else {
            return false;
        }
    }
    return true;
}

// A row or a log line made under the locks and written after them.
struct Output {
    bool hasRow = true;
    ServiceEvent event;
    LogLv level = LogLv::ERROR;
    std::string log;  // empty: no log line
    unsigned line = 0;
};

ServiceEvent MakeWatchEvent(WatchType type, std::string name, uint64_t ptr, uint64_t size) {
    ServiceEvent event = MakeServiceEvent(RecordType::WATCH, EventKind::WATCH, static_cast<uint8_t>(type));
    event.name = std::move(name);
    event.ptr = ptr;
    event.size = size;
    return event;
}

void Emit(std::vector<Output>& outputs) {
    for (Output& out : outputs) {
        if (!out.log.empty()) {
            ClientProcess::GetInstance(0).Log(out.level, std::move(out.log), SOURCE_FILE, out.line);
        }
        if (!out.hasRow) {
            continue;
        }
        const bool deferred = !out.event.content.empty();
        if (deferred && !EventTraceManager::Instance().IsRecordEnabled(RecordType::DUMP)) {
            // Dumps went off since: neither the row nor the file is made, as for any dump then.
            g_deferredBytes.fetch_sub(out.event.content.size(), std::memory_order_relaxed);
            continue;
        }
        if (!RecordServiceEvent(out.event) && deferred) {
            g_deferredBytes.fetch_sub(out.event.content.size(), std::memory_order_relaxed);
        }
    }
}

std::string ErrnoText(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

std::string RangeText(uint64_t ptr, uint64_t size) {
    return FormatPtr(ptr) + " (" + std::to_string(size) + " bytes)";
}

bool IsPlainFileChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Two copies of a range are kept; one that would take more than the machine's memory is refused
// before anything is allocated.
bool FitsInMemory(uint64_t size) {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) {
        return true;
    }
    uint64_t physical = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    return size <= physical / 2;
}

std::string DumpFileName(const std::string& base, uint64_t seq) {
    char suffix[40];
    std::snprintf(suffix, sizeof(suffix), "_%06llu.bin", static_cast<unsigned long long>(seq));
    return base + suffix;
}

// Writes a new file (never an existing one, never through a link) in the folder `dirFd` with mode
// 0600. 0 or an errno; nothing is left behind on failure.
int WriteDumpFile(int dirFd, const std::string& name, const unsigned char* data, uint64_t size) {
    int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return errno;
    }
    int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    uint64_t done = 0;
    while (err == 0 && done < size) {
        ssize_t n = ::write(fd, data + done, static_cast<size_t>(std::min(size - done, MAX_CALL_BYTES)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<uint64_t>(n);
    }
    if (::close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlinkat(dirFd, name.c_str(), 0);
    }
    return err;
}

// The two maps of the monitor and the dumper's state, all under both locks.
struct Registry {
    std::unordered_map<uint64_t, MonitoredTensor>& watched;
    std::unordered_map<uint64_t, MonitoredTensor>& failed;
    std::atomic<uint32_t>& count;
    WatchState& ws;
    Run* run = nullptr;  // where dumps go now

    // Counts the ranges a traced return may have to look at: those checked per return, and those
    // waiting for their INITIAL dump.
    void StoreCount() {
        uint32_t n = 0;
        for (const WatchedRange* range : ws.active) {
            const bool onReturn = range->options.every != 0 || range->initialPending;
            n += range->status == RangeStatus::ACTIVE && onReturn ? 1 : 0;
        }
        count.store(n, std::memory_order_relaxed);
    }

    // Drops every trace of a watch of `ptr`; false when there was none.
    bool Forget(uint64_t ptr, uint64_t& size) {
        watched.erase(ptr);
        failed.erase(ptr);
        auto it = ws.ranges.find(ptr);
        if (it == ws.ranges.end()) {
            return false;
        }
        size = it->second.size;
        WatchedRange* range = &it->second;
        ws.active.erase(std::remove(ws.active.begin(), ws.active.end(), range), ws.active.end());
        ws.ranges.erase(it);
        return true;
    }

    // Takes a range out of the comparisons; a failed one is kept in `failed` until watched again.
    void Retire(WatchedRange& range, RangeStatus status) {
        range.status = status;
        range.initialPending = false;
        range.last.Release();
        range.scratch.Release();
        watched.erase(range.ptr);
        if (status == RangeStatus::FAILED) {
            failed[range.ptr] = MonitoredTensor{range.ptr, range.size};
        }
    }

    void DropRetired() {
        ws.active.erase(
            std::remove_if(ws.active.begin(), ws.active.end(),
                           [](const WatchedRange* r) { return r->status != RangeStatus::ACTIVE; }),
            ws.active.end());
    }

    // Writes one dump of `range` from `data` and notes its row. It counts towards the range's limit
    // even when the file cannot be written, so a failing disk cannot make every check retry.
    void Dump(WatchedRange& range, const unsigned char* data, const std::string* caller, std::vector<Output>& outputs,
              bool nonFinite = false) {
        Announce(range, outputs);
        bool initial = caller == nullptr;
        uint64_t& next = ws.nextSeq[range.fileBase];
        const bool deferred = DeferDump(range.size);
        uint64_t seq = next++;
        std::string file = DumpFileName(range.fileBase, seq);
        int err = 0;
        std::string folderError;
        auto write = [&](int dirFd) {
            // Another file of that name (not one of ours) moves this dump to the next number.
            for (int attempt = 1; (err = WriteDumpFile(dirFd, file, data, range.size)) == EEXIST && attempt < 64;
                 ++attempt) {
                seq = next++;
                file = DumpFileName(range.fileBase, seq);
            }
        };
        if (!deferred && !run->WithDumpFolder(write, folderError)) {
            err = EIO;  // the folder went away since this check began
        }
        if (!deferred && err == 0) {
            run->NoteDiskBytes(range.size);  // for the run's disk limit
        }
        ++range.dumps;
        range.initialPending = false;

        Output out;
        out.event = MakeServiceEvent(RecordType::DUMP, EventKind::DUMP,
                                     static_cast<uint8_t>(initial ? DumpType::INITIAL : DumpType::CHANGED));
        out.event.name = "dump/" + file;
        out.event.ptr = range.ptr;
        out.event.size = range.size;
        out.event.number = seq;
        if (deferred) {
            out.event.content.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(range.size));
        }
        if (caller != nullptr) {
            out.event.caller = *caller;
        }
        const int64_t step = g_watchStep.load(std::memory_order_relaxed);
        if (step >= 0) {
            out.event.attrs = "step\t" + std::to_string(step);
        }
        if (nonFinite) {
            out.event.attrs += out.event.attrs.empty() ? "nan\t1" : "\nnan\t1";
        }
        if (err != 0) {
            out.event.error = folderError.empty() ? ErrnoText("write", err) : folderError;
            out.log = "cannot write dump dump/" + file + " of " + RangeText(range.ptr, range.size) + ": " +
                      (folderError.empty() ? std::strerror(err) : folderError);
            out.line = __LINE__;
        }
        outputs.push_back(std::move(out));
        if (nonFinite || (range.limit >= 0 && range.dumps >= range.limit)) {
            Retire(range, RangeStatus::EXHAUSTED);
        }
    }

    // The WATCH ADD row of `range` in the run its dumps go to, unless that run has it.
    void Announce(WatchedRange& range, std::vector<Output>& outputs) {
        if (range.announcedIn == run) {
            return;
        }
        range.announcedIn = run;
        Output out;
        out.event = MakeWatchEvent(WatchType::ADD, range.name, range.ptr, range.size);
        out.event.number = range.limit;
        out.event.attrs = range.options.attrs;
        outputs.push_back(std::move(out));
    }

    // A changed range of an until-NaN watch: its content becomes the baseline, and is dumped only
    // when it holds a NaN or an infinity.
    void NoteNanWatch(WatchedRange& range, const std::string& culprit, std::vector<Output>& outputs) {
        range.last.Swap(range.scratch);
        if (HoldsNonFinite(range.last.Data(), range.size, range.options.nanKind, range.options.dims)) {
            Dump(range, range.last.Data(), &culprit, outputs, true);
        }
    }
};

}  // namespace

bool ByteBuffer::Allocate(uint64_t size) {
    // At least one byte, so Data() is never null (memcmp and write want real pointers).
    data_.reset(static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size == 0 ? 1 : size))));
    return data_ != nullptr;
}

void ByteBuffer::Release() {
    data_.reset();
}

void ByteBuffer::FreeDeleter::operator()(unsigned char* p) const {
    std::free(p);
}

std::string DumpFileBase(const std::string& name, uint64_t ptr) {
    std::string out;
    size_t i = 0;
    while (i < name.size()) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        size_t consumed = 1;
        std::string piece;
        if (IsPlainFileChar(c)) {
            piece.assign(1, static_cast<char>(c));
        } else if (c == '.') {
            // No hidden file and no "..": a dot may not start the name or follow another one.
            piece = out.empty() || out.back() == '.' ? "_" : ".";
        } else if (c >= 0x80 && (consumed = Utf8Length(name, i)) != 0) {
            piece = name.substr(i, consumed);
        } else {
            consumed = 1;
            piece = "_";
        }
        if (out.size() + piece.size() > MAX_FILE_BASE) {
            break;
        }
        out += piece;
        i += consumed;
    }
    return out.empty() ? "addr_" + FormatPtr(ptr) : out;
}

int ReadOwnMemory(uint64_t addr, uint64_t size, unsigned char* dst) {
    if (size != 0 && addr > std::numeric_limits<uint64_t>::max() - (size - 1)) {
        return EFAULT;
    }
    pid_t pid = static_cast<pid_t>(Utility::GetPid());
    uint64_t done = 0;
    while (done < size) {
        size_t chunk = static_cast<size_t>(std::min(size - done, MAX_CALL_BYTES));
        iovec local{dst + done, chunk};
        iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(addr + done)), chunk};
        ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            return EFAULT;
        }
        done += static_cast<uint64_t>(n);
    }
    return 0;
}

void ReadRanges(const std::vector<WatchedRange*>& ranges, std::vector<iovec>& localIov,
                std::vector<iovec>& remoteIov) {
    pid_t pid = static_cast<pid_t>(Utility::GetPid());
    size_t i = 0;
    while (i < ranges.size()) {
        localIov.clear();
        remoteIov.clear();
        size_t end = i;
        uint64_t total = 0;
        while (end < ranges.size() && end - i < MAX_IOV && ranges[end]->size <= MAX_CALL_BYTES - total) {
            WatchedRange* r = ranges[end];
            localIov.push_back(iovec{r->scratch.Data(), static_cast<size_t>(r->size)});
            remoteIov.push_back(
                iovec{reinterpret_cast<void*>(static_cast<uintptr_t>(r->ptr)), static_cast<size_t>(r->size)});
            total += r->size;
            ++end;
        }
        if (end == i) {
            // Too large for one call: read it alone, in pieces.
            ranges[i]->readError = ReadOwnMemory(ranges[i]->ptr, ranges[i]->size, ranges[i]->scratch.Data());
            ++i;
            continue;
        }
        ssize_t got = ::process_vm_readv(pid, localIov.data(), static_cast<unsigned long>(localIov.size()),
                                         remoteIov.data(), static_cast<unsigned long>(remoteIov.size()), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        uint64_t left = got > 0 ? static_cast<uint64_t>(got) : 0;
        while (i < end && left >= ranges[i]->size) {
            ranges[i]->readError = 0;
            left -= ranges[i]->size;
            ++i;
        }
        if (i < end) {
            // The call stopped in this range: read it alone to learn why (or to finish a read that
            // only a passing condition cut short). The ranges after it go into the next call.
            ranges[i]->readError = ReadOwnMemory(ranges[i]->ptr, ranges[i]->size, ranges[i]->scratch.Data());
            ++i;
        }
    }
}

bool TensorWatchEngine::DumpsEnabled() {
    EventTraceManager& manager = EventTraceManager::Instance();
    return manager.GetTraceStatus() == EventTraceStatus::ON && manager.IsRecordEnabled(RecordType::DUMP);
}

std::vector<ElementDim> ElementDims(const std::string& attrs, uint64_t size, uint64_t itemsize) {
    std::vector<std::pair<std::string, std::string>> items;
    AppendAttrLines(attrs, items);
    auto item = [&items](const char* key) {
        auto found = std::find_if(items.begin(), items.end(), [key](const auto& kv) { return kv.first == key; });
        return found != items.end() ? &found->second : nullptr;
    };
    const std::string* shapeText = item("shape");
    const std::string* strideText = item("stride");
    std::vector<uint64_t> shape;
    std::vector<uint64_t> stride;
    if (itemsize == 0 || shapeText == nullptr || strideText == nullptr || !ParseNumbers(*shapeText, shape) ||
        !ParseNumbers(*strideText, stride) || shape.size() != stride.size()) {
        return {};
    }
    std::vector<ElementDim> dims;
    for (size_t d = 0; d < shape.size(); ++d) {
        if (shape[d] == 0) {
            return {};  // no elements: nothing is watched as a tensor
        }
        if (shape[d] > 1 && stride[d] != 0) {
            dims.push_back({shape[d], stride[d]});
        }
    }
    // The walk must stay inside the range, and cost no more than a scan of it (checked with every
    // product and sum, so that no layout can overflow its way in).
    const uint64_t elements = size / itemsize;
    uint64_t extent = 1;
    uint64_t count = 1;
    for (const ElementDim& dim : dims) {
        uint64_t span = 0;
        if (__builtin_mul_overflow(dim.size - 1, dim.stride, &span) || __builtin_add_overflow(extent, span, &extent) ||
            __builtin_mul_overflow(count, dim.size, &count) || extent > elements || count > elements) {
            return {};
        }
    }
    // Outer dimensions whose step is the whole inner one continue it (no product here can pass
    // twice `elements` now).
    std::vector<ElementDim> merged;
    for (const ElementDim& dim : dims) {
        if (!merged.empty() && merged.back().stride == dim.size * dim.stride) {
            merged.back() = {merged.back().size * dim.size, dim.stride};
        } else {
            merged.push_back(dim);
        }
    }
    if (merged.size() == 1 && merged[0].stride == 1) {
        return {};  // no gaps: the plain scan
    }
    return merged;
}

bool HoldsNonFinite(const unsigned char* data, uint64_t size, FloatKind kind, const std::vector<ElementDim>& dims) {
    switch (kind) {
        case FloatKind::F32:
            return AnyExponentAllOnes<uint32_t>(data, size, 0x7f800000u, dims);
        case FloatKind::F64:
            return AnyExponentAllOnes<uint64_t>(data, size, 0x7ff0000000000000ull, dims);
        case FloatKind::F16:
            return AnyExponentAllOnes<uint16_t>(data, size, 0x7c00u, dims);
        case FloatKind::BF16:
            return AnyExponentAllOnes<uint16_t>(data, size, 0x7f80u, dims);
        case FloatKind::NONE:
            break;
    }
    return false;
}

void WriteDeferredDump(Run* run, const EventView& event, DumpRow& row) {
    const std::string_view content = event.Text(TEXT_CONTENT);
    g_deferredBytes.fetch_sub(content.size(), std::memory_order_relaxed);
    std::string file(event.Text(TEXT_NAME));
    const std::string prefix = "dump/";
    if (file.compare(0, prefix.size(), prefix) == 0) {
        file.erase(0, prefix.size());
    }
    std::string error;
    int err = 0;
    if (run == nullptr) {
        return;  // the row has no run either: counted as unrouted by the drain
    }
    const auto* data = reinterpret_cast<const unsigned char*>(content.data());
    auto write = [&](int dirFd) { err = WriteDumpFile(dirFd, file, data, content.size()); };
    if (!run->WithDumpFolder(write, error)) {
        error = error.empty() ? "the dump folder cannot be had" : error;
    } else if (err != 0) {
        error = ErrnoText("write", err);
    }
    if (error.empty()) {
        run->NoteDiskBytes(content.size());  // for the run's disk limit
    }
    if (error.empty()) {
        return;
    }
    const std::string item = "error:" + EncodeAttrValue(error);
    row.attr.insert(row.attr.size() - 1, row.attr.size() > 2 ? "," + item : item);
    const std::string what = "dump/" + file + " of " + RangeText(event.Record().ptr, content.size());
    const std::string reason = err != 0 ? std::strerror(err) : error;
    run->WriteLog(FormatLogRecord(LogLv::ERROR, "cannot write dump " + what + ": " + reason, SOURCE_FILE, __LINE__));
}

void SetWatchStep(int64_t step) {
    g_watchStep.store(step, std::memory_order_relaxed);
}

void TensorWatchEngine::SetOptions(uint64_t ptr, RangeOptions options) {
    TensorDumper& dumper = TensorDumper::GetInstance();
    std::lock_guard<std::mutex> dumperLock(dumper.mutex_);
    dumper.watch_->pending[ptr] = std::move(options);
}

void TensorWatchEngine::Add(MonitoredTensor& tensor) {
    // Found before the locks (the run's lookup takes one that comes first): the run that gets the row.
    const bool rowWanted = EventTraceManager::Instance().IsRecordEnabled(RecordType::WATCH);
    const Run* rowRun = rowWanted ? CurrentRun() : nullptr;
    TensorMonitor& monitor = TensorMonitor::GetInstance();
    TensorDumper& dumper = TensorDumper::GetInstance();
    std::string name;
    int nums = -1;
    std::string error;
    std::string attrs;
    bool active = false;
    {
        std::lock_guard<std::mutex> monitorLock(monitor.mutex_);
        std::lock_guard<std::mutex> dumperLock(dumper.mutex_);
        Registry reg{monitor.watched_, monitor.failed_, monitor.watchedCount_, *dumper.watch_};
        auto nameIt = dumper.dumpNames_.find(tensor.ptr);
        name = nameIt != dumper.dumpNames_.end() ? nameIt->second : std::string();
        auto numsIt = dumper.dumpNums_.find(tensor.ptr);
        nums = numsIt != dumper.dumpNums_.end() ? numsIt->second : -1;

        uint64_t previousSize = 0;
        reg.Forget(tensor.ptr, previousSize);  // a repeated watch starts over
        WatchedRange& range = reg.ws.ranges[tensor.ptr];
        range.ptr = tensor.ptr;
        range.size = tensor.size;
        range.name = name;
        range.fileBase = DumpFileBase(name, tensor.ptr);
        range.limit = nums;
        range.announcedIn = rowRun;
        auto pendingIt = reg.ws.pending.find(tensor.ptr);
        if (pendingIt != reg.ws.pending.end()) {
            range.options = std::move(pendingIt->second);
            reg.ws.pending.erase(pendingIt);
        }
        attrs = range.options.attrs;
        if (range.options.untilNan) {
            range.options.dims = ElementDims(attrs, range.size, FloatWidth(range.options.nanKind));
        }

        if (!FitsInMemory(tensor.size)) {
            error = "range too large to keep two copies in memory";
        } else if (!range.last.Allocate(tensor.size) || !range.scratch.Allocate(tensor.size)) {
            error = "cannot allocate two copies of the range";
        } else if (int err = ReadOwnMemory(tensor.ptr, tensor.size, range.last.Data())) {
            error = ErrnoText("process_vm_readv", err);
        }
        if (!error.empty()) {
            reg.Retire(range, RangeStatus::FAILED);
        } else if (nums == 0) {
            reg.Retire(range, RangeStatus::EXHAUSTED);
        } else {
            active = true;
            range.status = RangeStatus::ACTIVE;
            range.nanAtStart = range.options.untilNan &&
                               HoldsNonFinite(range.last.Data(), range.size, range.options.nanKind, range.options.dims);
            range.initialPending = !range.options.untilNan || range.nanAtStart;
            reg.watched[tensor.ptr] = tensor;
            reg.ws.active.push_back(&range);
            size_t iovNeeded = std::min(reg.ws.active.size(), MAX_IOV);
            reg.ws.localIov.reserve(iovNeeded);
            reg.ws.remoteIov.reserve(iovNeeded);
        }
        reg.StoreCount();
    }

    std::vector<Output> outputs(1);
    Output& out = outputs.back();
    out.event = MakeWatchEvent(WatchType::ADD, name, tensor.ptr, tensor.size);
    out.event.number = nums;
    out.event.attrs = std::move(attrs);
    if (!error.empty()) {
        out.event.error = error;
        out.log = "cannot watch " + RangeText(tensor.ptr, tensor.size) + ": " + error;
        out.line = __LINE__;
    }
    Emit(outputs);
    if (active) {
        WriteDue(CheckPoint{});
    }
}

void TensorWatchEngine::Remove(MonitoredTensor& tensor) {
    TensorMonitor& monitor = TensorMonitor::GetInstance();
    TensorDumper& dumper = TensorDumper::GetInstance();
    uint64_t size = tensor.size;
    bool found = false;
    {
        std::lock_guard<std::mutex> monitorLock(monitor.mutex_);
        std::lock_guard<std::mutex> dumperLock(dumper.mutex_);
        Registry reg{monitor.watched_, monitor.failed_, monitor.watchedCount_, *dumper.watch_};
        found = reg.Forget(tensor.ptr, size);
        reg.StoreCount();
    }
    std::vector<Output> outputs(1);
    Output& out = outputs.back();
    if (found) {
        out.event = MakeWatchEvent(WatchType::REMOVE, "", tensor.ptr, size);
    } else {
        out.hasRow = false;
        out.level = LogLv::WARN;
        out.log = "remove of " + FormatPtr(tensor.ptr) + " ignored: the address is not watched";
        out.line = __LINE__;
    }
    Emit(outputs);
}

void TensorWatchEngine::Check(const std::string& caller) {
    CheckPoint point;
    point.caller = &caller;
    CheckAt(point);
}

void TensorWatchEngine::CheckAtBoundary(const std::string& label, const std::vector<uint64_t>& ptrs) {
    CheckPoint point;
    point.caller = &label;
    point.boundary = true;
    point.ptrs = &ptrs;
    CheckAt(point);
}

void TensorWatchEngine::CheckAt(const CheckPoint& at) {
    if (!DumpsEnabled()) {
        return;
    }
    CheckPoint point = at;
    bool due = false;
    {
        TensorMonitor& monitor = TensorMonitor::GetInstance();
        TensorDumper& dumper = TensorDumper::GetInstance();
        std::lock_guard<std::mutex> monitorLock(monitor.mutex_);
        std::lock_guard<std::mutex> dumperLock(dumper.mutex_);
        WatchState& ws = *dumper.watch_;
        if (!point.boundary) {
            point.returnNo = ++ws.returns;
        }
        for (const WatchedRange* range : ws.active) {
            due = due || range->initialPending;
        }
        if (!due) {
            SelectRanges(ws, point);
            ReadRanges(ws.selected, ws.localIov, ws.remoteIov);
            for (const WatchedRange* range : ws.selected) {
                if (range->readError != 0 ||
                    std::memcmp(range->scratch.Data(), range->last.Data(), range->size) != 0) {
                    due = true;
                    break;
                }
            }
        }
    }
    // Writing needs the run, whose lookup takes a lock that comes before ours: so the locks are
    // dropped, and the second pass reads again under them.
    if (due) {
        WriteDue(point);
    }
}

namespace {

// The pending INITIAL dumps, then (with a caller) the changed ranges of the check.
void WriteChecked(Registry& reg, const CheckPoint& point, std::vector<Output>& outputs) {
    WatchState& ws = reg.ws;
    for (WatchedRange* range : ws.active) {
        if (range->initialPending) {
            reg.Dump(*range, range->last.Data(), nullptr, outputs, range->nanAtStart);
        }
    }
    reg.DropRetired();
    if (point.caller == nullptr || ws.active.empty()) {
        return;
    }
    SelectRanges(ws, point);
    ReadRanges(ws.selected, ws.localIov, ws.remoteIov);
    for (WatchedRange* range : ws.selected) {
        if (range->readError != 0) {
            Output out;
            out.event = MakeWatchEvent(WatchType::ERROR, range->name, range->ptr, range->size);
            out.event.error = ErrnoText("process_vm_readv", range->readError);
            out.log = "watched range " + RangeText(range->ptr, range->size) + " can no longer be read (" +
                      std::strerror(range->readError) + "); it is left alone until watched again";
            out.line = __LINE__;
            outputs.push_back(std::move(out));
            reg.Retire(*range, RangeStatus::FAILED);
        } else if (std::memcmp(range->scratch.Data(), range->last.Data(), range->size) != 0) {
            const std::string culprit = CulpritText(*range, point);
            if (range->options.untilNan) {
                reg.NoteNanWatch(*range, culprit, outputs);
            } else {
                range->last.Swap(range->scratch);
                reg.Dump(*range, range->last.Data(), &culprit, outputs);
            }
        }
    }
    reg.DropRetired();
}

}  // namespace

void TensorWatchEngine::WriteDue(const CheckPoint& point) {
    if (!DumpsEnabled()) {
        return;
    }
    Run* run = CurrentRun();
    if (run == nullptr) {
        return;
    }
    std::vector<Output> outputs;
    {
        TensorMonitor& monitor = TensorMonitor::GetInstance();
        TensorDumper& dumper = TensorDumper::GetInstance();
        std::lock_guard<std::mutex> monitorLock(monitor.mutex_);
        std::lock_guard<std::mutex> dumperLock(dumper.mutex_);
        Registry reg{monitor.watched_, monitor.failed_, monitor.watchedCount_, *dumper.watch_, run};
        WatchState& ws = reg.ws;
        if (ws.active.empty()) {
            return;
        }
        // The folder is made (or found again after a failure) before the first dump into it; once it
        // is there, dumps left to the draining thread need no lock of it here.
        const bool lookAtFolder = ws.run != run || !ws.dumpFailure.empty();
        if (ws.run != run) {
            // A new run folder (another output, or a forked child): it starts from each range's baseline.
            ws.run = run;
            ws.nextSeq.clear();
            for (WatchedRange* range : ws.active) {
                range->initialPending = !range->options.untilNan;
            }
        }
        std::string error;
        if (lookAtFolder && !run->WithDumpFolder([](int) {}, error)) {
            if (ws.dumpFailure != error) {
                // Said once; the run tries again only after a while, so waiting dumps cost no system call.
                ws.dumpFailure = error;
                Output out;
                out.hasRow = false;
                out.log = error + "; nothing is dumped until the dump folder can be had";
                out.line = __LINE__;
                outputs.push_back(std::move(out));
            }
        } else {
            ws.dumpFailure.clear();
            WriteChecked(reg, point, outputs);
        }
        reg.StoreCount();
    }
    Emit(outputs);
}

void CheckWatchedAfterReturn(const std::string& caller) {
    if (TensorMonitor::GetInstance().WatchedCount() == 0) {
        return;
    }
    TensorWatchEngine::Check(caller);
}

}  // namespace Varnis
