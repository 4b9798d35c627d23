/*
 * Turns any callable into an untyped RawHandler and packs the caller's arguments into the matching
 * form. FunctionTraits reads the callable's result type and decayed parameter types. makeHandler
 * checks the incoming msgpack array against them, converts each element through convertArgs, calls
 * the function and packs its result. packArgs writes, on the calling side, the single array that
 * such a handler expects. Any mismatch in count or type surfaces as ArgumentError.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <msgpack.hpp>

#include "rpc/errors.h"

namespace rpc {

// A bound function in its untyped form: reads the argument array and packs exactly one
// result object (nil for functions that return nothing).
using RawHandler = std::function<void(const msgpack::object& args, msgpack::packer<msgpack::sbuffer>& result)>;

namespace detail {

// Class types such as lambdas are described through the type of &T::operator(), so they need
// exactly one non-template call operator.
template <class T>
struct FunctionTraits : FunctionTraits<decltype(&T::operator())> {};

template <class R, class... A>
struct FunctionTraits<R (*)(A...)> {
    using Result = R;
    using Args = std::tuple<std::decay_t<A>...>;
    // arity fixes how many array elements a handler demands; Args decays the parameters, so a
    // const std::string& parameter is held as a std::string the tuple owns.
    static constexpr std::size_t arity = sizeof...(A);
};
template <class R, class... A>
struct FunctionTraits<R(A...)> : FunctionTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct FunctionTraits<R (C::*)(A...)> : FunctionTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct FunctionTraits<R (C::*)(A...) const> : FunctionTraits<R (*)(A...)> {};

template <class Tuple, std::size_t... I>
void convertArgs(const msgpack::object& args, Tuple& out, std::index_sequence<I...>)
{
    // maybe_unused because, for a function with no parameters, the fold below is empty and the
    // lambda goes unused.
    [[maybe_unused]] auto one = [&](std::size_t index, auto& value) {
        try {
            args.via.array.ptr[index].convert(value);
        } catch (const msgpack::type_error&) {
            // Indices are reported from 1: a bad third element gives "argument 3 has the wrong
            // type".
            throw ArgumentError("argument " + std::to_string(index + 1) + " has the wrong type");
        }
    };
    (one(I, std::get<I>(out)), ...);
}

template <class F>
RawHandler makeHandler(F function)
{
    using Traits = FunctionTraits<std::decay_t<F>>;
    using Args = typename Traits::Args;
    // mutable so that a callable whose operator() is not const can still be applied to the
    // captured copy.
    return [function = std::move(function)](const msgpack::object& args,
                                            msgpack::packer<msgpack::sbuffer>& result) mutable {
        if (args.type != msgpack::type::ARRAY)
            throw ArgumentError("arguments are not an array");
        // Checking the size first keeps every ptr[index] in convertArgs in range; for example, a
        // function taking (int, std::string) sent [1] gets "expected 2, got 1".
        if (args.via.array.size != Traits::arity)
            throw ArgumentError("wrong argument count: expected " + std::to_string(Traits::arity) + ", got "
                                + std::to_string(args.via.array.size));
        Args values;
        convertArgs(args, values, std::make_index_sequence<Traits::arity>{});
        if constexpr (std::is_void_v<typename Traits::Result>) {
            // Moving the tuple lets by-value parameters take the converted strings without a copy.
            std::apply(function, std::move(values));
            // Packing nil keeps the rule that every handler writes exactly one result object.
            result.pack_nil();
        } else {
            result.pack(std::apply(function, std::move(values)));
        }
    };
}

template <class... Args>
void packArgs(msgpack::packer<msgpack::sbuffer>& packer, const Args&... args)
{
    // The element count goes first, then each argument, so packArgs(p, 1, "x") writes a
    // two-element array.
    packer.pack_array(static_cast<uint32_t>(sizeof...(Args)));
    (packer.pack(args), ...);
}

} // namespace detail
} // namespace rpc
