#pragma once
// The same allocation functions as malloc.h, declared there once.
#include <malloc.h>
