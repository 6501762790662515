#include "event_trace/python_trace.h"

#include <algorithm>
#include <functional>
#include <iostream>

#include "host_interface/config_manager.h"
#include "host_interface/utility.h"
#include "utility/shared_helpers.h"

namespace Varnis {
namespace {

// The oldest interpreter whose profiling events the tracer understands.
constexpr const char* MIN_PY_VERSION = "3.9";

// Storage for records. A record is made and, once handed over, released on its traced thread, so
// each thread keeps the blocks it released in a list of its own and reuses the most recent first,
// still in its cache, with no atomic operation. A thread that releases more than it makes (Stop()
// of another thread's calls) gives its surplus to a shared list, which threads that run dry take
// whole, so no ABA can occur. Blocks are kept for reuse, never given back, so the pool holds the
// most records that were ever alive at once, which the writer's bounded queue limits.
class RecordPool {
public:
    static constexpr size_t BLOCK_SIZE = 128;  // a record with its shared count

    static void* Allocate(size_t size) {
        if (size > BLOCK_SIZE) {
            return ::operator new(size);
        }
        Local& local = t_local;
        if (local.head == nullptr) {
            return AllocateSlow(local);
        }
        Node* node = local.head;
        local.head = node->next;
        --local.count;
        return node;
    }

    static void Deallocate(void* p, size_t size) {
        if (size > BLOCK_SIZE) {
            ::operator delete(p);
            return;
        }
        Node* node = static_cast<Node*>(p);
        Local& local = t_local;
        if (local.state != Local::LIVE || local.count >= LOCAL_LIMIT) {
            ReleaseSlow(local, node);
            return;
        }
        node->next = local.head;
        local.head = node;
        ++local.count;
    }

private:
    struct Node {
        Node* next;
    };
    // Plain data, so reaching it costs no initialisation check; the Reclaimer gives it back.
    struct Local {
        enum State : uint8_t { UNREGISTERED, LIVE, GONE };
        Node* head;
        size_t count;
        State state;
    };
    // Hands a thread's blocks to the shared list when the thread ends.
    struct Reclaimer {
        ~Reclaimer() {
            Local& local = t_local;
            local.state = Local::GONE;  // blocks released later on this thread go to the shared list
            if (local.head != nullptr) {
                PushAll(local.head);
                local.head = nullptr;
                local.count = 0;
            }
        }
    };
    static constexpr size_t SLAB_BLOCKS = 512;
    static constexpr size_t LOCAL_LIMIT = 2 * SLAB_BLOCKS;

    static thread_local Local t_local;

    // Released blocks of every thread: pushed in chains, taken all at once.
    static std::atomic<Node*>& Returned() {
        static std::atomic<Node*> returned{nullptr};
        return returned;
    }
    static void Register(Local& local) {
        if (local.state == Local::UNREGISTERED) {
            static thread_local Reclaimer reclaimer;
            (void)reclaimer;
            local.state = Local::LIVE;
        }
    }
    static void* AllocateSlow(Local& local) {
        Register(local);
        Node* head = Returned().exchange(nullptr, std::memory_order_acquire);
        if (head == nullptr) {
            head = NewSlab();
        }
        Node* node = head;
        head = head->next;
        if (local.state == Local::GONE) {
            // The thread is ending: what it took must not stay with it.
            if (head != nullptr) {
                PushAll(head);
            }
            return node;
        }
        size_t count = 0;
        for (Node* n = head; n != nullptr; n = n->next) {
            ++count;
        }
        local.head = head;
        local.count = count;
        return node;
    }
    static void ReleaseSlow(Local& local, Node* node) {
        if (local.state == Local::GONE) {
            node->next = nullptr;
            PushAll(node);
            return;
        }
        Register(local);
        if (local.count >= LOCAL_LIMIT) {
            PushAll(local.head);
            local.head = nullptr;
            local.count = 0;
        }
        node->next = local.head;
        local.head = node;
        ++local.count;
    }
    static void PushAll(Node* first) {
        Node* last = first;
        while (last->next != nullptr) {
            last = last->next;
        }
        std::atomic<Node*>& returned = Returned();
        Node* head = returned.load(std::memory_order_relaxed);
        do {
            last->next = head;
        } while (!returned.compare_exchange_weak(head, first, std::memory_order_release,
                                                 std::memory_order_relaxed));
    }
    static Node* NewSlab() {
        auto* slab = static_cast<unsigned char*>(::operator new(SLAB_BLOCKS* BLOCK_SIZE));
        for (size_t i = 0; i < SLAB_BLOCKS; ++i) {
            reinterpret_cast<Node*>(slab + i * BLOCK_SIZE)->next =
                i + 1 < SLAB_BLOCKS ? reinterpret_cast<Node*>(slab + (i + 1) * BLOCK_SIZE) : nullptr;
        }
        return reinterpret_cast<Node*>(slab);
    }
};

thread_local RecordPool::Local RecordPool::t_local{nullptr, 0, RecordPool::Local::UNREGISTERED};

template <typename T>
struct PoolAllocator {
    using value_type = T;
    PoolAllocator() = default;
    template <typename U>
    PoolAllocator(const PoolAllocator<U>& /*other*/) {}
    T* allocate(size_t n) { return static_cast<T*>(RecordPool::Allocate(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { RecordPool::Deallocate(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const PoolAllocator<U>& /*other*/) const {
        return true;
    }
    template <typename U>
    bool operator!=(const PoolAllocator<U>& /*other*/) const {
        return false;
    }
};

// A new record with its shared count in one block.
std::shared_ptr<TraceEvent> NewRecord() {
    return std::allocate_shared<TraceEvent>(PoolAllocator<TraceEvent>());
}

// Bumped by every tracer made, so a thread never trusts pointers it cached for one since destroyed
// (another may live at the same address).
std::atomic<uint64_t> g_tracerGeneration{0};

// Where the calling thread's entries of a tracer's per-thread maps are. Map nodes never move and
// entries are never removed, so the pointers stay valid for the tracer's life. Keyed by the kernel
// thread id as the maps are: a forked child, whose thread has a new id, gets its own entries.
template <typename Stack>
struct ThreadEntry {
    const void* tracer = nullptr;
    uint64_t generation = 0;
    uint64_t tid = 0;
    Stack* stack = nullptr;
    bool* ignored = nullptr;
};

template <typename Stacks>
inline __attribute__((always_inline)) ThreadEntry<typename Stacks::mapped_type>& EntryOf(
    const void* tracer, Stacks& stacks, std::unordered_map<uint64_t, bool>& ignoring, uint64_t tid) {
    static thread_local ThreadEntry<typename Stacks::mapped_type> entry;
    const uint64_t generation = g_tracerGeneration.load(std::memory_order_relaxed);
    if (entry.tid != tid || entry.tracer != tracer || entry.generation != generation) {
        entry.tracer = tracer;
        entry.generation = generation;
        entry.tid = tid;
        entry.stack = &stacks[tid];
        entry.ignored = &ignoring[tid];
    }
    return entry;
}

void Warn(const char* message) {
    std::cout << "[tarvex] Warn: " << message << std::endl;
}

std::vector<uint32_t> ParseVersion(const std::string& text) {
    const Utility::IntValidateRule rule{0, 0xFFFFFFFFu, false};
    std::vector<uint32_t> parts;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find('.', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string piece = text.substr(begin, end - begin);
        if (Utility::IsValidInteger(piece, rule)) {
            parts.push_back(static_cast<uint32_t>(std::stoul(piece, nullptr, 10)));
        }
        begin = end + 1;
    }
    return parts;
}

}  // namespace

PythonTrace::PythonTrace() : ignoreList{"__torch_dispatch__"} {
    g_tracerGeneration.fetch_add(1, std::memory_order_relaxed);
    Config config = ConfigManager::Instance().GetConfig();
    dataHandler = MakeDataHandler(config, PYTHON_TRACE_DATA);
}

void PythonTrace::Start() {
    std::vector<uint32_t> version = Utility::GetPyVersion();
    std::vector<uint32_t> minimum = ParseVersion(MIN_PY_VERSION);
    if (std::lexicographical_compare(version.begin(), version.end(), minimum.begin(), minimum.end())) {
        Warn("The current Python version is below 3.9, python trace cannot be enabled.");
        return;
    }
    bool expected = false;
    if (!active.compare_exchange_strong(expected, true)) {
        Warn("There is already an active PythonTracer. Refusing to register profile functions.");
        return;
    }
    if (!Utility::IsPyInterpRepeInited()) {
        return;
    }
    Utility::PyInterpGuard guard;
    Utility::RegisterTraceCb(
        std::function<void(std::string, std::string, PyTraceType, unsigned long)>(Varnis::callback));
}

void PythonTrace::Stop() {
    if (!active.load()) {
        Warn("The tracer is not start.");
        return;
    }
    if (!Utility::IsPyInterpRepeInited()) {
        return;
    }
    Utility::PyInterpGuard guard;
    Utility::UnRegisterTraceCb();
    // Calls inherited through fork() belong to the parent process, which hands them over itself.
    const int64_t pid = Utility::GetPid();
    for (auto& entry : threadStacks) {
        CallStack& stack = entry.second;
        while (!stack.empty()) {
            if (stack.top()->processId == pid) {
                DumpTraceEvent(stack.top());
            }
            stack.pop();
        }
    }
    // A thread stopped inside an ignored function has no record left whose return could clear its flag.
    for (auto& entry : ignoring) {
        entry.second = false;
    }
    active.store(false, std::memory_order_release);
}

void PythonTrace::RecordPyCall(const std::string& funcKey, const std::string& detail,
                               unsigned long timestamp) {
    const uint64_t tid = Utility::GetTid();
    auto& entry = EntryOf(this, threadStacks, ignoring, tid);
    bool& ignored = *entry.ignored;
    if (ignored) {
        return;
    }
    auto record = NewRecord();
    record->startTime = timestamp != 0 ? static_cast<uint64_t>(timestamp) : NowNs();
    record->threadId = tid;
    record->processId = Utility::GetPid();
    record->detail = detail;
    record->funcKey = funcKey;

    // Only a name as long as some ignored name can be one; this spares a copy of every other name,
    // and the search for the colon in every key shorter than all ignored names.
    bool candidate = false;
    for (const std::string& name : ignoreList) {
        candidate = candidate || name.size() <= funcKey.size();
    }
    if (candidate) {
        const size_t colon = funcKey.find(':');
        const size_t nameStart = colon == std::string::npos ? 0 : colon + 1;
        const size_t nameLength = funcKey.size() - nameStart;
        candidate = false;
        for (const std::string& name : ignoreList) {
            candidate = candidate || name.size() == nameLength;
        }
        if (candidate && IsIgnore(funcKey.substr(nameStart)) && !ignored) {
            ignored = true;
        }
    }
    entry.stack->push(std::move(record));
}

void PythonTrace::RecordCCall(std::string funcKey, std::string detail) {
    const uint64_t tid = Utility::GetTid();
    auto& entry = EntryOf(this, threadStacks, ignoring, tid);
    if (*entry.ignored) {
        return;
    }
    auto record = NewRecord();
    record->startTime = NowNs();
    record->threadId = tid;
    record->processId = Utility::GetPid();
    record->detail = std::move(detail);
    record->funcKey = std::move(funcKey);
    entry.stack->push(std::move(record));
}

void PythonTrace::RecordReturn(std::string funcKey, std::string detail) {
    const uint64_t tid = Utility::GetTid();
    auto& entry = EntryOf(this, threadStacks, ignoring, tid);
    CallStack& stack = *entry.stack;
    if (stack.empty()) {
        return;
    }
    std::shared_ptr<TraceEvent>& top = stack.top();
    bool& ignored = *entry.ignored;
    if (top->funcKey == funcKey) {
        ignored = false;
        top->endTime = NowNs();
        DumpTraceEvent(top);
        stack.pop();
        return;
    }
    if (ignored) {
        return;
    }
    auto record = NewRecord();
    record->endTime = NowNs();
    record->threadId = tid;
    record->processId = Utility::GetPid();
    record->detail = std::move(detail);
    record->funcKey = std::move(funcKey);
    DumpTraceEvent(record);
}

bool PythonTrace::IsIgnore(std::string name) {
    for (const std::string& entry : ignoreList) {
        if (entry == name) {
            return true;
        }
    }
    return false;
}

bool PythonTrace::DumpTraceEvent(std::shared_ptr<TraceEvent>& event) {
    if (!dataHandler->Init()) {
        return false;
    }
    return dataHandler->Write(event);
}

void callback(const std::string& funcKey, const std::string& detail, PyTraceType type,
              unsigned long timestamp) try {
    switch (type) {
        case PyTraceType::CALL:
            PythonTrace::GetInstance().RecordPyCall(funcKey, detail, timestamp);
            break;
        case PyTraceType::RETURN:
        case PyTraceType::C_RETURN:
            PythonTrace::GetInstance().RecordReturn(funcKey, detail);
            break;
        case PyTraceType::C_CALL:
            PythonTrace::GetInstance().RecordCCall(funcKey, detail);
            break;
        default:
            break;
    }
} catch (...) {
    Utility::ReportCaughtException("the call tracer's callback", "traced calls are lost or unpaired");
}

}  // namespace Varnis
