// What a thread keeps for itself: owner texts interned once, and the stack of Python calls that
// names the innermost function, kept right through unpaired events, deep recursion and resets.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/thread_context.h"
#include "service/trace/trace_text.h"

namespace Varnis {
namespace {

// Id 0 stands for the empty text, and an id never handed out reads back as empty rather than
// failing.
TEST(OwnerTexts, InternedOncePerTextAndReadableAnywhere) {
    EXPECT_EQ(InternOwnerText(""), 0u);
    EXPECT_EQ(OwnerText(0), "");
    const uint32_t a = InternOwnerText("@job@stage1");
    EXPECT_NE(a, 0u);
    EXPECT_EQ(InternOwnerText("@job@stage1"), a);
    EXPECT_NE(InternOwnerText("@job@stage2"), a);
    EXPECT_EQ(OwnerText(a), "@job@stage1");
    EXPECT_EQ(OwnerText(0xFFFFFFu), "");
    // Threads interning the same texts at once agree on their ids.
    std::vector<std::vector<uint32_t>> ids(8);
    std::vector<std::thread> threads;
    // Eight threads each intern the same 500 texts in the same order at once, so equal id lists
    // plus 500 distinct ids show one id per text under contention.
    for (size_t t = 0; t < ids.size(); ++t) {
        threads.emplace_back([t, &ids] {
            for (int i = 0; i < 500; ++i) {
                ids[t].push_back(InternOwnerText("@tag" + std::to_string(i)));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (size_t t = 1; t < ids.size(); ++t) {
        EXPECT_EQ(ids[t], ids[0]);
    }
    EXPECT_EQ(std::set<uint32_t>(ids[0].begin(), ids[0].end()).size(), 500u);
    // Reading an id back on a fresh thread shows the interned table is shared by all threads,
    // unlike the owner id itself.
    std::thread([&ids] { EXPECT_EQ(OwnerText(ids[0][7]), "@tag7"); }).join();
}

// A new thread starts with ownerId 0, setting its owner leaves the main thread's owner as it was,
// and setting the empty text returns the id to 0.
TEST(OwnerTexts, EachThreadHasItsOwn) {
    SetThreadOwner("@main");
    std::thread([] {
        EXPECT_EQ(CurrentThreadContext().ownerId, 0u);
        SetThreadOwner("@worker");
        EXPECT_EQ(OwnerText(CurrentThreadContext().ownerId), "@worker");
    }).join();
    EXPECT_EQ(OwnerText(CurrentThreadContext().ownerId), "@main");
    SetThreadOwner("");
    EXPECT_EQ(CurrentThreadContext().ownerId, 0u);
}

// Call stacks outlive a test on the same thread, so the fixture empties them both before and after
// each test.
class PythonCalls : public ::testing::Test {
protected:
    void SetUp() override { ResetPythonCallStacks(); }
    void TearDown() override { ResetPythonCallStacks(); }
    // Copies at most 64 entries, innermost first, as the InnermostFollowsCallsAndReturns test
    // shows.
    std::vector<const TraceText*> Stack() {
        const TraceText* out[64];
        const uint32_t n = CopyPythonCalls(out, 64);
        return {out, out + n};
    }
    // Only the addresses of these texts are compared, so their contents just need to differ.
    TraceText f_{"0:f", "", "f"};
    TraceText g_{"1:g", "", "g"};
    TraceText h_{"2:h", "", "h"};
};

TEST_F(PythonCalls, InnermostFollowsCallsAndReturns) {
    EXPECT_EQ(InnermostPythonCall(), nullptr);
    PushPythonCall(&f_);
    PushPythonCall(&g_);
    EXPECT_EQ(InnermostPythonCall(), &g_);
    EXPECT_EQ(Stack(), (std::vector<const TraceText*>{&g_, &f_}));
    PopPythonCall(&g_);
    EXPECT_EQ(InnermostPythonCall(), &f_);
    PopPythonCall(&f_);
    EXPECT_EQ(InnermostPythonCall(), nullptr);
}

TEST_F(PythonCalls, UnpairedEventsKeepTheStackRight) {
    struct Case {
        const char* what;
        std::vector<std::pair<char, const TraceText*>> events;  // 'c' call, 'r' return
        const TraceText* innermost;
    };
    // A return for a function not on the stack is ignored, a return for one further down drops
    // every call above it as well, and a recursive return removes only the top frame.
    const Case cases[] = {
        {"a return whose call began before tracing", {{'r', &h_}}, nullptr},
        {"the same, below known calls", {{'c', &f_}, {'c', &g_}, {'r', &h_}}, &g_},
        {"calls left without a return go with their caller's return",
         {{'c', &f_}, {'c', &g_}, {'c', &h_}, {'r', &f_}},
         nullptr},
        {"a recursive function returns one level at a time", {{'c', &f_}, {'c', &f_}, {'r', &f_}}, &f_},
    };
    for (const Case& c : cases) {
        // All cases share this thread's stack, so each one starts from empty.
        ResetPythonCallStacks();
        for (const auto& event : c.events) {
            if (event.first == 'c') {
                PushPythonCall(event.second);
            } else {
                PopPythonCall(event.second);
            }
        }
        EXPECT_EQ(InnermostPythonCall(), c.innermost) << c.what;
    }
}

TEST_F(PythonCalls, DeepRecursionGrowsTheStack) {
    // After 5000 pushes the last, i = 4999, is odd and so g_, while the copy is capped at 64.
    // Popping i = 4999 down to 1 leaves only the i = 0 frame, f_.
    for (int i = 0; i < 5000; ++i) {
        PushPythonCall(i % 2 == 0 ? &f_ : &g_);
    }
    EXPECT_EQ(InnermostPythonCall(), &g_);
    EXPECT_EQ(Stack().size(), 64u);
    for (int i = 4999; i > 0; --i) {
        PopPythonCall(i % 2 == 0 ? &f_ : &g_);
    }
    EXPECT_EQ(InnermostPythonCall(), &f_);
}

// A reset (the profile function installed again) empties every thread's stack, including threads
// that are not running now.
TEST_F(PythonCalls, ResetEmptiesEveryThreadsStack) {
    PushPythonCall(&f_);
    // The phases make the reset fall after the other thread has pushed g_ and while it only waits,
    // and seen starts as h_ so that a skipped read cannot pass as nullptr.
    std::atomic<int> phase{0};
    const TraceText* seen = &h_;
    std::thread other([&] {
        PushPythonCall(&g_);
        phase.store(1);
        while (phase.load() != 2) {
            std::this_thread::yield();
        }
        seen = InnermostPythonCall();
    });
    while (phase.load() != 1) {
        std::this_thread::yield();
    }
    ResetPythonCallStacks();
    phase.store(2);
    other.join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(InnermostPythonCall(), nullptr);
    // After a reset, pushing works again as normal on the same thread.
    PushPythonCall(&h_);
    EXPECT_EQ(InnermostPythonCall(), &h_);
}

}  // namespace
}  // namespace Varnis
