#pragma once

#include <cstddef>
#include <optional>

#include <QByteArray>

// Qt 5.15's JSON parser loses the memory of an array or object value when a later
// member of the same object has the same name (the later one wins), so a peer could
// pin memory with every request. This gives the parser a text in which each such
// overridden array or object value is replaced by 0: the parsed value stays the same,
// since the later member wins either way, and nothing is lost.
//
// The result is `data` itself (not copied) when nothing needs replacing, the rewritten
// copy otherwise, and empty when the text cannot be a document the parser accepts (an
// overridden value that is not valid JSON on its own, or deeper nesting than the
// parser allows), so that it is not handed to the parser at all. `data` must outlive
// an uncopied result.
std::optional<QByteArray> withoutOverriddenContainers(const char* data, size_t size);
