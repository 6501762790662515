/* Allocates through this library's own imports of the heap functions, as PyTorch's libc10.so and
 * any other library do; the memory-capture tests load it after capture began. */
#include <malloc.h>
#include <stdlib.h>

void* probe_malloc(size_t size) {
    return malloc(size);
}

void* probe_calloc(size_t count, size_t size) {
    return calloc(count, size);
}

void* probe_realloc(void* block, size_t size) {
    return realloc(block, size);
}

void* probe_posix_memalign(size_t alignment, size_t size) {
    void* block = NULL;
    return posix_memalign(&block, alignment, size) == 0 ? block : NULL;
}

void* probe_aligned_alloc(size_t alignment, size_t size) {
    return aligned_alloc(alignment, size);
}

void* probe_memalign(size_t alignment, size_t size) {
    return memalign(alignment, size);
}

void probe_free(void* block) {
    free(block);
}

/* free taken by address: a GLOB_DAT import rather than a call through the PLT. */
typedef void (*free_function)(void*);
free_function probe_free_function(void) {
    return &free;
}
