#include "service/store/store_threads.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <vector>

#include "host_interface/utility.h"
#include "service/store/run_store.h"

namespace Varnis {
namespace StoreThreads {
namespace {

// The writer looks at every run at least this often: how long a row can wait before it is taken.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(10);
// After the writer thread could not be started, how long before it is tried again.
constexpr auto START_RETRY = std::chrono::seconds(1);

struct Checkpointer {
    std::mutex busy;   // held while a pass runs, so fork() never catches one inside SQLite
    std::mutex mutex;  // a leaf lock
    std::condition_variable cv;
    std::vector<Run*> wanted;
    bool stop = false;
    std::thread thread;  // started and stopped by the writer thread only

    void Loop() {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            cv.wait(lock, [this] { return stop || !wanted.empty(); });
            if (stop) {
                return;
            }
            Run* run = wanted.front();
            wanted.erase(wanted.begin());
            lock.unlock();
            {
                std::lock_guard<std::mutex> pass(busy);
                run->CheckpointPass();
            }
            lock.lock();
        }
    }

    void Stop() {
        if (!thread.joinable()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        cv.notify_one();
        thread.join();
        stop = false;
        wanted.clear();
    }
};

struct Writer {
    // Starting and ending the thread. Lock order: before the run registry.
    std::mutex control;
    std::atomic<bool> running{false};
    std::atomic<bool> startFailed{false};
    bool final = false;
    StoreClock::time_point startFailedAt{};
    std::thread thread;

    // Held while the writer works, so fork() never catches it inside SQLite or the allocator (their
    // locks would stay taken in the child).
    std::mutex busy;
    std::mutex wakeMutex;  // a leaf lock
    std::condition_variable wakeCv;
    bool wake = false;
    bool quiesce = false;

    Checkpointer checkpointer;
    std::vector<Run*> runs;  // the writer thread's list

    // One round over every run; true when a run still needs the writer.
    bool Round(bool closing, StoreClock::time_point& wakeAt) {
        ListRuns(runs);
        const auto now = StoreClock::now();
        wakeAt = now + POLL_INTERVAL;
        bool anyOpen = false;
        std::lock_guard<std::mutex> working(busy);
        for (Run* run : runs) {
            run->Service(now, wakeAt, closing);
            anyOpen = anyOpen || run->NeedsWriter();
        }
        return anyOpen;
    }

    void Loop() {
        while (true) {
            bool closing = false;
            {
                std::lock_guard<std::mutex> lock(wakeMutex);
                closing = quiesce;
            }
            StoreClock::time_point wakeAt;
            const bool anyOpen = Round(closing, wakeAt);
            if (closing || (!anyOpen && TryExit())) {
                break;
            }
            std::unique_lock<std::mutex> lock(wakeMutex);
            wakeCv.wait_until(lock, wakeAt, [this] { return wake || quiesce; });
            wake = false;
        }
        checkpointer.Stop();
    }

    // Ends the thread unless a run gained work: a producer queues first and then looks at `running`,
    // and here `running` is cleared first and then the runs are looked at, so one of the two sees
    // the other.
    bool TryExit() {
        std::unique_lock<std::mutex> lock(control, std::try_to_lock);
        if (!lock.owns_lock()) {
            return false;  // someone is starting or quiescing: look again next round
        }
        running.store(false);
        if (AnyWork()) {
            running.store(true);
            return false;
        }
        return true;
    }

    bool AnyWork() {
        std::vector<Run*> all;
        ListRuns(all);
        for (Run* run : all) {
            if (run->NeedsWriter()) {
                return true;
            }
        }
        return false;
    }

    void StartLocked() {
        if (running.load()) {
            return;
        }
        if (thread.joinable()) {
            thread.join();  // it has decided to end; only its checkpointer is left to stop
        }
        try {
            running.store(true);
            thread = std::thread(&Writer::Loop, this);
            pthread_setname_np(thread.native_handle(), "tarvex-writer");  // for ps, top and profilers
            startFailed.store(false);
        } catch (...) {
            running.store(false);
            startFailed.store(true);
            startFailedAt = StoreClock::now();
            Utility::ReportCaughtException("starting the writer thread",
                                           "rows wait in memory, and are written at exit if it never starts");
        }
    }
};

// Leaked on purpose: exit handlers and forked children use it late.
Writer*& TheWriter() {
    static Writer* writer = new Writer();
    return writer;
}

}  // namespace

void EnsureWriter() {
    Writer& w = *TheWriter();
    if (w.running.load()) {
        return;
    }
    std::lock_guard<std::mutex> lock(w.control);
    if (!w.final && StoreClock::now() - w.startFailedAt >= START_RETRY) {
        w.StartLocked();
    }
}

bool WriterCanRun() {
    return !TheWriter()->startFailed.load();
}

void WakeWriter() {
    Writer& w = *TheWriter();
    {
        std::lock_guard<std::mutex> lock(w.wakeMutex);
        w.wake = true;
    }
    w.wakeCv.notify_one();
}

void WantCheckpoint(Run* run) {
    Checkpointer& c = TheWriter()->checkpointer;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        for (Run* queued : c.wanted) {
            if (queued == run) {
                return;
            }
        }
        c.wanted.push_back(run);
    }
    c.cv.notify_one();
    if (!c.thread.joinable()) {
        try {
            c.thread = std::thread(&Checkpointer::Loop, &c);
            pthread_setname_np(c.thread.native_handle(), "tarvex-ckpt");
        } catch (const std::system_error&) {
            // Without it the log grows until the run closes, which checkpoints it.
        }
    }
}

std::unique_lock<std::mutex> HoldCheckpointer() {
    return std::unique_lock<std::mutex>(TheWriter()->checkpointer.busy);
}

void Quiesce(bool final) {
    Writer& w = *TheWriter();
    std::lock_guard<std::mutex> control(w.control);
    w.final = w.final || final;
    if (!w.running.load() && !w.AnyWork()) {
        return;
    }
    w.StartLocked();
    if (!w.thread.joinable()) {
        // No thread can be started: the calling thread writes and closes everything itself.
        StoreClock::time_point wakeAt;
        w.Round(true, wakeAt);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(w.wakeMutex);
        w.quiesce = true;
    }
    w.wakeCv.notify_one();
    w.thread.join();
    w.running.store(false);
    {
        std::lock_guard<std::mutex> lock(w.wakeMutex);
        w.quiesce = false;
    }
    // Rows queued while the last round ran (after their run was served) are taken by a new writer.
    if (!w.final && w.AnyWork()) {
        w.StartLocked();
    }
}

void LockForFork() {
    Writer& w = *TheWriter();
    w.busy.lock();
    w.checkpointer.busy.lock();
}

void UnlockForFork() {
    Writer& w = *TheWriter();
    w.checkpointer.busy.unlock();
    w.busy.unlock();
}

void ResetInChild() {
    // The parent's threads do not exist here, and its locks stay as fork() found them.
    TheWriter() = new Writer();
}

}  // namespace StoreThreads
}  // namespace Varnis
