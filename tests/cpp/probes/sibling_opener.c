/* Opens a library of its own folder tree the ways a library does: by bare name along its RUNPATH,
 * and through $ORIGIN. */
#include <dlfcn.h>

void* opener_by_name(void) {
    return dlopen("libtarvex_sibling.so", RTLD_NOW);
}

void* opener_by_origin(void) {
    return dlopen("$ORIGIN/sibling/libtarvex_sibling.so", RTLD_NOW);
}

void* opener_missing(void) {
    return dlopen("libtarvex_no_such_library.so", RTLD_NOW);
}
