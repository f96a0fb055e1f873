// RapidJSON's SAX reader, for every JSON text the service reads.
//
// RapidJSON 1.1.0 allocates the reader's stack on its first push and decides
// that by adding an offset to the still-null stack pointer: undefined
// behaviour, which UBSan reports on every parse (fixed upstream after 1.1.0,
// not in Debian 12's package). The readers here use a stack allocator type of
// their own, whose stack reserves room by comparing the free space as a
// difference of pointers, as upstream does now: never null plus an offset.
// Nothing else of the reader changes.
#pragma once

#include <rapidjson/allocators.h>
#include <rapidjson/internal/stack.h>
#include <rapidjson/reader.h>

#include <cstddef>

namespace tarnwick {

// RapidJSON's own allocator under a name of ours, so that the stack
// specialised below is the readers' alone.
class JsonStackAllocator : public rapidjson::CrtAllocator {};

using JsonReader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, JsonStackAllocator>;

}  // namespace tarnwick

namespace rapidjson::internal {

// The reader pushes only these two types.
template <>
template <>
inline void Stack<tarnwick::JsonStackAllocator>::Reserve<char>(size_t count) {
    if (RAPIDJSON_UNLIKELY(static_cast<std::ptrdiff_t>(sizeof(char) * count) > stackEnd_ - stackTop_))
        Expand<char>(count);
}

template <>
template <>
inline void Stack<tarnwick::JsonStackAllocator>::Reserve<SizeType>(size_t count) {
    if (RAPIDJSON_UNLIKELY(static_cast<std::ptrdiff_t>(sizeof(SizeType) * count) > stackEnd_ - stackTop_))
        Expand<SizeType>(count);
}

}  // namespace rapidjson::internal
