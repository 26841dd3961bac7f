// Whether the module namespace, the built-ins and the decimal module's namespace are
// unchanged since a lookup: dictionary version tags before 3.12, a dictionary watcher
// that counts changes from 3.12.
#pragma once

#include "common/internals.h"
#include "common/ref.h"

#include <atomic>
#include <cstdint>

namespace mc {

struct DictStamp {
#if PY_VERSION_HEX < 0x030C0000
    std::uint64_t module = 0, builtins = 0;
#else
    std::uint64_t changes = 0;
#endif
};

// One module state's watcher and the dictionaries it watches, each held for as long as
// it is watched (from 3.12; before, the version tags need no watcher).
struct Watch {
    int id = -1;
    Ref watched[3];
    bool watching = false;
};

// Starts watching both dictionaries with a watcher of the calling interpreter; without
// one no stamp taken under w is ever current.
void watch_namespaces(Watch &w, PyObject *module_dict, PyObject *builtins_dict) noexcept;
// Stops the watching and releases the dictionaries; keeps a pending error.
void unwatch_namespaces(Watch &w) noexcept;
// Watches one more dictionary, whose changes then make every stamp stale too; false
// when it cannot be watched.
bool watch_dict(Watch &w, PyObject *dict) noexcept;
// Reports the watched dictionaries to the collector.
int traverse_watch(const Watch &w, visitproc visit, void *arg);

#if PY_VERSION_HEX < 0x030C0000
// The tag once it is proven; else 0, which no dictionary has, so no stamp is ever current.
inline std::uint64_t dict_version(PyObject *d) noexcept {
#ifdef MC_DICT_VERSION
    if (internals::holds(internals::dict_version)) return dict_version_tag(d);
#endif
    (void)d;
    return 0;
}
inline DictStamp stamp_now(const Watch &, PyObject *module_dict, PyObject *builtins_dict) noexcept {
    return {dict_version(module_dict), dict_version(builtins_dict)};
}
inline bool stamp_current(const DictStamp &s, PyObject *module_dict, PyObject *builtins_dict) noexcept {
    return s.module != 0 && s.module == dict_version(module_dict) && s.builtins == dict_version(builtins_dict);
}
// What stands for the state of a dictionary given to watch_dict (0: never current).
inline std::uint64_t watched_stamp(PyObject *d) noexcept { return dict_version(d); }
#else
// Changes of the dictionaries watched by any module state, in any interpreter: every
// change adds 2 to this odd count, so a stamp taken before it is stale everywhere.
// Atomic, since an interpreter with its own GIL runs an initialisation (which it then
// refuses) beside the others.
extern std::atomic<std::uint64_t> namespace_changes;
// An even stamp, never current, where w does not watch.
inline DictStamp stamp_now(const Watch &w, PyObject *, PyObject *) noexcept {
    const std::uint64_t now = namespace_changes.load(std::memory_order_relaxed);
    return {w.watching ? now : 0};
}
inline bool stamp_current(const DictStamp &s, PyObject *, PyObject *) noexcept {
    return s.changes == namespace_changes.load(std::memory_order_relaxed) && (s.changes & 1) != 0;
}
inline std::uint64_t watched_stamp(PyObject *) noexcept { return namespace_changes.load(std::memory_order_relaxed); }
#endif

}  // namespace mc
