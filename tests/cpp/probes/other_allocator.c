/* An allocator of its own that a library may bind to in its own lookup scope (RTLD_DEEPBIND): capture
 * must leave such imports alone rather than hand the blocks to the C library's allocator. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

static void* (*next_malloc)(size_t);
static void (*next_free)(void*);

void* malloc(size_t size) {
    if (next_malloc == NULL) {
        next_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
    }
    return next_malloc(size);
}

void free(void* block) {
    if (next_free == NULL) {
        next_free = (void (*)(void*))dlsym(RTLD_NEXT, "free");
    }
    next_free(block);
}
