#pragma once

#include <cstddef>
#include <optional>

#include <QByteArray>

// Qt 5.15's JSON parser mishandles an object in which a name comes more than once: it
// loses the memory of values it drops, and in objects of more than sixteen members it
// keeps whichever of them its sort leaves in front instead of the last. So the parser
// never sees a repeated name: this gives it a text in which every member that a later
// member of the same object overrides is taken out, at every depth. The parsed value is
// the one in which the last member of each name wins.
//
// The result is `data` itself (not copied) when nothing needs taking out, the rewritten
// copy otherwise, and empty when the text is not a document the parser accepts, or holds
// a member name the parser may read in two ways (see readsOneWay), so that it is not
// handed to the parser at all. Whether the parser accepts it is judged in the same single
// pass that finds the overridden members, by the parser's own rules. A document nested
// deeper than `maxDepth` is refused too (the parser's own limit is 1024). `data` must
// outlive an uncopied result.
std::optional<QByteArray> withoutOverriddenMembers(const char* data, size_t size, size_t maxDepth = 1024);
