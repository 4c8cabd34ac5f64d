// libFuzzer target for the reader of PHP's serialize() format, fed the raw
// bytes. Besides the sanitizers, it checks what must hold for any text:
// - it is read whole or refused with SerializedDataError, nothing else;
// - a value read has arrays no deeper than kMaxDepth, keys that are
//   integers or strings, and no key twice (as PHP compares keys);
// - written back in serialize()'s own form and read again, it is the same
//   value: nothing was guessed;
// - the text without its last byte is refused (a value is never read out
//   of a truncated one);
// - every key found, made the key of a capabilities value, reads back as
//   that key;
// - what the parse holds stays within its bound: the value read holds no
//   more than heldLimit() as held() counts it, and the bytes the parse
//   really allocated (counted by this program's operator new) never pass
//   twice that bound at any moment, read or refused. Twice: a string's
//   heap block is a little larger than its length, a key's bookkeeping
//   copies its text, and an error message is made on the way out.

#include "sync/site/phpserial.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <malloc.h>
#include <set>
#include <string>
#include <string_view>

using namespace korvaden;

namespace {

// The bytes allocated through operator new while `counting`, live and at
// their peak, as the C library's heap gives them (every form of operator
// new and delete below goes to malloc and free).
bool counting = false;
std::size_t liveBytes = 0;
std::size_t peakBytes = 0;

void *counted(void *p)
{
    if (p && counting) {
        liveBytes += malloc_usable_size(p);
        peakBytes = liveBytes > peakBytes ? liveBytes : peakBytes;
    }
    return p;
}

void *allocate(std::size_t size)
{
    if (void *p = counted(std::malloc(size ? size : 1)))
        return p;
    throw std::bad_alloc();
}

void *allocateAligned(std::size_t size, std::align_val_t alignment)
{
    const auto align = static_cast<std::size_t>(alignment);
    if (void *p = counted(std::aligned_alloc(align, (size + align - 1) / align * align)))
        return p;
    throw std::bad_alloc();
}

void release(void *p) noexcept
{
    if (!p)
        return;
    if (counting) {
        const std::size_t size = malloc_usable_size(p);
        liveBytes -= size < liveBytes ? size : liveBytes;
    }
    std::free(p);
}

using phpserial::Value;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_phpserial: %s\n", what);
        std::abort();
    }
}

std::string number(double d)
{
    if (std::isnan(d))
        return "NAN";
    if (std::isinf(d))
        return d > 0 ? "INF" : "-INF";
    char out[64];
    std::snprintf(out, sizeof out, "%.17G", d);
    return out;
}

// serialize()'s form of a value.
std::string write(const Value &v)
{
    switch (v.kind) {
    case Value::Kind::Null:
        return "N;";
    case Value::Kind::Boolean:
        return v.boolean ? "b:1;" : "b:0;";
    case Value::Kind::Integer:
        return "i:" + std::to_string(v.integer) + ";";
    case Value::Kind::Double:
        return "d:" + number(v.number) + ";";
    case Value::Kind::String:
        return "s:" + std::to_string(v.string.size()) + ":\"" + v.string + "\";";
    case Value::Kind::Array: {
        std::string out = "a:" + std::to_string(v.entries.size()) + ":{";
        for (const phpserial::Entry &e : v.entries)
            out += write(e.key) + write(e.value);
        return out + "}";
    }
    }
    return {};
}

bool same(const Value &a, const Value &b)
{
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
    case Value::Kind::Null:
        return true;
    case Value::Kind::Boolean:
        return a.boolean == b.boolean;
    case Value::Kind::Integer:
        return a.integer == b.integer;
    case Value::Kind::Double:
        return (std::isnan(a.number) && std::isnan(b.number)) || a.number == b.number;
    case Value::Kind::String:
        return a.string == b.string;
    case Value::Kind::Array:
        if (a.entries.size() != b.entries.size())
            return false;
        for (std::size_t i = 0; i < a.entries.size(); ++i)
            if (!same(a.entries[i].key, b.entries[i].key) || !same(a.entries[i].value, b.entries[i].value))
                return false;
        return true;
    }
    return false;
}

void walk(const Value &v, int depth)
{
    if (v.kind != Value::Kind::Array)
        return;
    check(depth + 1 <= phpserial::kMaxDepth, "an array deeper than allowed was read");
    std::set<std::string> keys;
    for (const phpserial::Entry &e : v.entries) {
        check(e.key.kind == Value::Kind::Integer || e.key.kind == Value::Kind::String,
              "a key that is neither an integer nor a string");
        const bool integer = e.key.kind == Value::Kind::Integer || phpserial::isIntegerKey(e.key.string);
        check(keys.insert((integer ? "i" : "s") + e.key.keyText()).second, "a key read twice");
        check(v.find(e.key.keyText()) == &e.value, "find() does not give the entry of its key");
        const Value flag = phpserial::parse(phpserial::serializeFlag(e.key.keyText()));
        check(flag.entries.size() == 1 && flag.entries[0].key.keyText() == e.key.keyText(),
              "a capabilities value does not read back as its key");
        walk(e.value, depth + 1);
    }
}

}  // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return counted(std::malloc(size ? size : 1)); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return counted(std::malloc(size ? size : 1)); }
void *operator new(std::size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void *operator new[](std::size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete(void *p, std::align_val_t) noexcept { release(p); }
void operator delete[](void *p, std::align_val_t) noexcept { release(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { release(p); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::size_t limit = phpserial::heldLimit(size);
    Value v;
    liveBytes = peakBytes = 0;
    counting = true;
    try {
        v = phpserial::parse(text);
    } catch (const phpserial::SerializedDataError &e) {
        counting = false;
        check(peakBytes <= 2 * limit, "a refused parse allocated more than its bound allows");
        check(!e.message().empty(), "an error without a message");
        return 0;
    }
    counting = false;
    check(peakBytes <= 2 * limit, "a parse allocated more than its bound allows");
    check(phpserial::held(v) <= limit, "a value read holds more than its bound allows");
    walk(v, 0);
    const std::string again = write(v);
    Value reread;
    try {
        reread = phpserial::parse(again);
    } catch (const phpserial::SerializedDataError &) {
        check(false, "serialize()'s form of a value read is refused");
    }
    check(same(v, reread), "serialize()'s form of a value reads as another value");
    bool refused = false;
    try {
        phpserial::parse(text.substr(0, size - 1));
    } catch (const phpserial::SerializedDataError &) {
        refused = true;
    }
    check(refused, "a value was read out of a truncated one");
    return 0;
}
