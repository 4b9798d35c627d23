#pragma once

// The request path keeps its large working buffers from one document to the next, on the
// thread that handles requests: for the largest documents they take megabytes, whose fresh
// pages cost more than the work done in them. Each file keeps its own; these hand this
// thread's back, once large requests stop coming (with the heap, HostShares::releasedLarge).
void releaseSpareInput();    // the splitter's spare buffer (control-server-json-filter.cpp)
void releaseMemberTables();  // the member filter's tables (json-overridden-members.cpp)
void releaseAnswerBuffer();  // the answer's text (control-server-protocol.cpp)

inline void releaseReusedBuffers()
{
    releaseSpareInput();
    releaseMemberTables();
    releaseAnswerBuffer();
}
