// Opens a library as the dynamic loader would for another caller. The loader reads the caller from
// dlopen's return address: a bare file name is searched along the caller's own RPATH and RUNPATH,
// "$ORIGIN" stands for the caller's folder, and the library joins the caller's link-map namespace.
// A replacement of dlopen that called the real one itself would turn all of that into the
// replacement's own; this does it for the original caller instead.
//
// Cost: one dladdr lookup; for a bare name that is not loaded yet, one access() per folder of the
// caller's search path until it is found. Takes the loader's lock only through the dl* calls.
#ifndef TARVEX_SERVICE_CALLER_DLOPEN_H
#define TARVEX_SERVICE_CALLER_DLOPEN_H

namespace Varnis {

using DlopenFunction = void* (*)(const char* file, int flags);

// dlopen(file, flags) as called from the code at `caller`, through `realDlopen`.
void* OpenAsCaller(const char* file, int flags, const void* caller, DlopenFunction realDlopen);

}  // namespace Varnis

#endif
