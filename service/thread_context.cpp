#include "service/thread_context.h"

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "event_trace/describe_trace.h"

namespace Varnis {
namespace ThreadContextDetail {
__thread ThreadContext current __attribute__((tls_model("initial-exec")));
std::atomic<uint32_t> pyStackEpoch{0};
}  // namespace ThreadContextDetail

namespace {

using ThreadContextDetail::current;
using ThreadContextDetail::pyStackEpoch;

constexpr uint32_t FIRST_STACK_CAPACITY = 64;

// A thread's stack is freed when the thread ends. The key is made at load, before any thread can
// need it.
void FreeStackAtThreadExit(void* /*value*/) {
    ThreadContext& ctx = current;
    std::free(const_cast<TraceText**>(ctx.pyStack));
    ctx.pyStack = nullptr;
    ctx.pyCapacity = 0;
    ctx.pyDepth = 0;
}

pthread_key_t MakeStackKey() {
    pthread_key_t key;
    pthread_key_create(&key, FreeStackAtThreadExit);
    return key;
}
const pthread_key_t g_stackKey = MakeStackKey();

// Append-only: entries are added under the mutex and read by any thread without it. Leaked on
// purpose: the writer resolves ids until the process ends.
constexpr uint32_t CHUNK_BITS = 8;
constexpr uint32_t CHUNK_SIZE = 1u << CHUNK_BITS;
constexpr uint32_t MAX_CHUNKS = 1u << 14;

struct OwnerTable {
    std::mutex mutex;
    std::unordered_map<std::string, uint32_t> ids;
    std::atomic<uint32_t> count{1};  // id 0 is the empty text
    std::atomic<std::string*> chunks[MAX_CHUNKS] = {};
};

OwnerTable& Owners() {
    static OwnerTable* table = new OwnerTable();
    return *table;
}

const std::string g_noText;

// The table's mutex is held across fork() so a child never inherits it taken.
void LockOwners() {
    Owners().mutex.lock();
}
void UnlockOwners() {
    Owners().mutex.unlock();
}
const int g_atFork = pthread_atfork(LockOwners, UnlockOwners, UnlockOwners);

}  // namespace

uint32_t InternOwnerText(const std::string& text) {
    if (text.empty()) {
        return 0;
    }
    ServiceScope scope;
    OwnerTable& table = Owners();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto found = table.ids.find(text);
    if (found != table.ids.end()) {
        return found->second;
    }
    const uint32_t id = table.count.load(std::memory_order_relaxed);
    if ((id >> CHUNK_BITS) >= MAX_CHUNKS) {
        return 0;  // four million distinct owner texts: beyond any real program
    }
    std::string* chunk = table.chunks[id >> CHUNK_BITS].load(std::memory_order_relaxed);
    if (chunk == nullptr) {
        chunk = new std::string[CHUNK_SIZE];
        table.chunks[id >> CHUNK_BITS].store(chunk, std::memory_order_release);
    }
    chunk[id & (CHUNK_SIZE - 1)] = text;
    table.count.store(id + 1, std::memory_order_release);
    table.ids.emplace(text, id);
    return id;
}

const std::string& OwnerText(uint32_t id) {
    OwnerTable& table = Owners();
    if (id == 0 || id >= table.count.load(std::memory_order_acquire)) {
        return g_noText;
    }
    return table.chunks[id >> CHUNK_BITS].load(std::memory_order_acquire)[id & (CHUNK_SIZE - 1)];
}

namespace ThreadContextDetail {

void PushPythonCallSlow(ThreadContext& ctx, const TraceText* text) {
    const uint32_t epoch = pyStackEpoch.load(std::memory_order_relaxed);
    if (ctx.pyEpoch != epoch) {
        ctx.pyEpoch = epoch;
        ctx.pyDepth = 0;
    }
    if (ctx.pyDepth == ctx.pyCapacity) {
        ServiceScope scope;
        const uint32_t capacity = ctx.pyCapacity == 0 ? FIRST_STACK_CAPACITY : ctx.pyCapacity * 2;
        void* grown = capacity > ctx.pyCapacity ? std::realloc(const_cast<TraceText**>(ctx.pyStack),
                                                               capacity * sizeof(ctx.pyStack[0]))
                                                : nullptr;
        if (grown != nullptr) {
            if (ctx.pyStack == nullptr) {
                pthread_setspecific(g_stackKey, &ctx);  // any non-null value runs the destructor
            }
            ctx.pyStack = static_cast<const TraceText**>(grown);
            ctx.pyCapacity = capacity;
        }
    }
    if (ctx.pyDepth < ctx.pyCapacity) {
        ctx.pyStack[ctx.pyDepth] = text;
    }
    ++ctx.pyDepth;  // beyond the capacity the call is counted, so its return keeps the depth right
}

void PopPythonCallSlow(ThreadContext& ctx, const TraceText* text) {
    const uint32_t epoch = pyStackEpoch.load(std::memory_order_relaxed);
    if (ctx.pyEpoch != epoch) {
        ctx.pyEpoch = epoch;
        ctx.pyDepth = 0;
        return;
    }
    if (ctx.pyDepth > ctx.pyCapacity) {
        --ctx.pyDepth;
        return;
    }
    // Calls above this one that were left without a return (none in ordinary runs) go with it.
    for (uint32_t i = ctx.pyDepth; i > 0; --i) {
        if (ctx.pyStack[i - 1] == text) {
            ctx.pyDepth = i - 1;
            return;
        }
    }
}

}  // namespace ThreadContextDetail

uint32_t CopyPythonCalls(const TraceText** out, uint32_t max) {
    const ThreadContext& ctx = current;
    if (ctx.pyEpoch != pyStackEpoch.load(std::memory_order_relaxed) || ctx.pyDepth > ctx.pyCapacity) {
        return 0;
    }
    uint32_t n = 0;
    for (; n < max && n < ctx.pyDepth; ++n) {
        out[n] = ctx.pyStack[ctx.pyDepth - 1 - n];
    }
    return n;
}

void ResetPythonCallStacks() {
    pyStackEpoch.fetch_add(1, std::memory_order_relaxed);
}

void RefreshThreadOwner() {
    SetThreadOwner(DescribeTrace::GetInstance().GetDescribe());
}

}  // namespace Varnis
