/*
 * Supplies only jmp_buf, a one-element array wrapping thirty-two unsigned long long words.
 */
#pragma once
typedef struct {
    unsigned long long v[32];
} jmp_buf[1];
