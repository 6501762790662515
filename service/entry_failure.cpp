#include "service/entry_failure.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "host_interface/client_process.h"

namespace Utility {
namespace {

// True the first time `where` asks. The entry points are few; were there more, each would be said
// every time rather than not at all.
bool FirstTime(const char* where) noexcept {
    static std::atomic<const char*> said[64] = {};
    for (std::atomic<const char*>& slot : said) {
        const char* seen = slot.load();
        while (seen == nullptr) {
            if (slot.compare_exchange_weak(seen, where)) {
                return true;
            }
        }
        if (seen == where || std::strcmp(seen, where) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

const char* CaughtExceptionText() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

void SayFailureOnce(const char* where, const char* what, const char* consequence) noexcept {
    if (!FirstTime(where)) {
        return;
    }
    // Formatted on the stack: the failure may be that memory ran out.
    std::fprintf(stderr, "[tarvex] Error: %s failed: %s; %s (said once)\n", where, what, consequence);
    std::fflush(stderr);
    try {
        Varnis::ClientProcess::GetInstance(0).Log(
            Varnis::LogLv::ERROR, std::string(where) + " failed: " + what + "; " + consequence,
            "entry_failure.cpp", __LINE__);
    } catch (...) {
        // The message could not be built; standard error has it.
    }
}

}  // namespace Utility
