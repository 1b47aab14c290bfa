/*
 * Declares the plain and aligned allocation functions with C linkage, and nothing else.
 */
#pragma once
#include <cstddef>
extern "C" {
void* malloc(size_t);
void free(void*);
void* _aligned_malloc(size_t, size_t);
void _aligned_free(void*);
}
