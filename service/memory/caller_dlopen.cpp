#include "service/memory/caller_dlopen.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace Varnis {
namespace {

// The caller's object and namespace.
struct Caller {
    link_map* map = nullptr;
    Lmid_t ns = LM_ID_BASE;
};

// "$ORIGIN" and "${ORIGIN}" replaced with the caller's folder; the loader expands the other
// substitutions the same for every caller.
std::string ExpandOrigin(const char* file, link_map* map) {
    std::string text = file;
    char origin[4096];
    if (std::strchr(file, '$') == nullptr || dlinfo(map, RTLD_DI_ORIGIN, origin) != 0) {
        return text;
    }
    for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
        for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
            text.replace(at, std::strlen(token), origin);
            at += std::strlen(origin);
        }
    }
    return text;
}

}  // namespace

void* OpenAsCaller(const char* file, int flags, const void* caller, DlopenFunction realDlopen) {
    Caller from;
    Dl_info info;
    if (file == nullptr ||
        dladdr1(caller, &info, reinterpret_cast<void**>(&from.map), RTLD_DL_LINKMAP) == 0 ||
        from.map == nullptr) {
        return realDlopen(file, flags);
    }
    if (dlinfo(from.map, RTLD_DI_LMID, &from.ns) != 0) {
        from.ns = LM_ID_BASE;
    }
    auto open = [&](const char* name, int mode) {
        return from.ns == LM_ID_BASE ? realDlopen(name, mode) : dlmopen(from.ns, name, mode);
    };
    const std::string name = ExpandOrigin(file, from.map);
    if (name.find('/') != std::string::npos) {
        return open(name.c_str(), flags);
    }
    // A library already loaded under this name is the answer for any caller.
    if (void* loaded = open(name.c_str(), flags | RTLD_NOLOAD)) {
        return loaded;
    }
    dlerror();
    Dl_serinfo size;
    if (dlinfo(from.map, RTLD_DI_SERINFOSIZE, &size) == 0) {
        Dl_serinfo* search = static_cast<Dl_serinfo*>(std::malloc(size.dls_size));
        if (search != nullptr) {
            std::memcpy(search, &size, sizeof(size));
            if (dlinfo(from.map, RTLD_DI_SERINFO, search) == 0) {
                for (unsigned i = 0; i < search->dls_cnt; ++i) {
                    const std::string path = std::string(search->dls_serpath[i].dls_name) + "/" + name;
                    if (::access(path.c_str(), F_OK) != 0) {
                        continue;
                    }
                    // A file the loader cannot use (another machine's library) is passed over, as
                    // the loader's own search does.
                    if (void* handle = open(path.c_str(), flags)) {
                        std::free(search);
                        return handle;
                    }
                }
            }
            std::free(search);
        }
    }
    dlerror();
    // Not found along the caller's path: the loader's cache and default folders, and its error text.
    return open(name.c_str(), flags);
}

}  // namespace Varnis
