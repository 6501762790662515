// Libraries that open libraries keep working while capture redirects dlopen: the search along the
// opener's own RUNPATH and its $ORIGIN are the opener's, not the service's.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "service/memory/alloc_capture.h"

namespace Varnis {
namespace {

using Open = void* (*)();

// Keeps everything before the last '/'. A path with no slash makes rfind return npos, so the whole
// string comes back.
std::string Folder(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

class CallerDlopen : public ::testing::Test {
protected:
    // Capture must be running before the opener is loaded, so that the opener's own dlopen calls
    // are redirected. An assertion failure here still runs TearDown.
    void SetUp() override {
        ASSERT_TRUE(StartCapture(CaptureSettings{}));
        opener_ = dlopen(TARVEX_SIBLING_OPENER_PATH, RTLD_NOW);  // through the redirected dlopen
        ASSERT_NE(opener_, nullptr) << dlerror();
    }
    // The opener is closed before capture stops, in the reverse order of SetUp.
    void TearDown() override {
        if (opener_ != nullptr) {
            dlclose(opener_);
        }
        StopCapture();
    }
    Open Get(const char* name) { return reinterpret_cast<Open>(dlsym(opener_, name)); }

    void* opener_ = nullptr;
};

// Both ways of naming the sibling must resolve relative to the opener's folder, not the test
// binary's.
TEST_F(CallerDlopen, OpensTheSameLibraryAsTheLoaderWouldForTheCaller) {
    const std::string sibling = Folder(TARVEX_SIBLING_OPENER_PATH) + "/sibling/libtarvex_sibling.so";
    struct Case {
        const char* how;
        const char* function;
    };
    for (const Case& c : {Case{"bare name along the caller's RUNPATH", "opener_by_name"},
                          Case{"$ORIGIN of the caller", "opener_by_origin"}}) {
        void* handle = Get(c.function)();
        ASSERT_NE(handle, nullptr) << c.how << ": " << dlerror();
        // A successful open must not leave an error pending for the caller to see.
        EXPECT_EQ(dlerror(), nullptr) << c.how;
        // RTLD_NOLOAD only returns a handle if the file is already loaded. Equal handles therefore
        // prove the redirected open loaded exactly this file, and dlclose(expected) drops the
        // extra reference.
        void* expected = dlopen(sibling.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(handle, expected) << c.how;
        dlclose(expected);
        dlclose(handle);
    }
}

TEST_F(CallerDlopen, AMissingLibraryFailsWithTheLoadersMessage) {
    // The redirect must pass the loader's own error text through unchanged.
    EXPECT_EQ(Get("opener_missing")(), nullptr);
    const char* error = dlerror();
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("libtarvex_no_such_library.so: cannot open shared object file"),
              std::string::npos)
        << error;
}

}  // namespace
}  // namespace Varnis
