#pragma once

// What a program asks of the C library's allocator, seen where the calls leave it: a test
// binary that links velmor-platform-allocator-calls stands between the program's code and
// the library, and the calls still go through. Under a sanitizer the allocator is the
// sanitizer's, which takes no settings and keeps no pages for a trim to hand back: there,
// what was asked is all that a test can see.
namespace platform::testing {

// The last bound asked for blocks that get a mapping of their own (mallopt
// M_MMAP_THRESHOLD), or -1 when none was; and whether the allocator took it.
int askedLargeBlockBound();
bool largeBlockBoundTaken();

// How many times the heap's free pages were asked back (malloc_trim) so far.
int trimsAsked();

} // namespace platform::testing
