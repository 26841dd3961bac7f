// The dictionary watcher behind the stamps.
#include "common/watch.h"

#include "common/compat.h"

namespace mc {

int traverse_watch(const Watch &w, visitproc visit, void *arg) {
    for (const Ref &d : w.watched) Py_VISIT(d.get());
    return 0;
}

#if PY_VERSION_HEX >= 0x030C0000

std::atomic<std::uint64_t> namespace_changes{1};

namespace {

// Runs before each change of a watched dictionary, so no stale entry outlives it. A
// watched dictionary is held until its watch ends, so a deallocation is one more change.
int on_namespace_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) noexcept {
    namespace_changes.fetch_add(2, std::memory_order_relaxed);
    return 0;
}

}  // namespace

void watch_namespaces(Watch &w, PyObject *module_dict, PyObject *builtins_dict) noexcept {
    unwatch_namespaces(w);
    // Without a free watcher slot the names are simply looked up every time.
    int id = PyDict_AddWatcher(on_namespace_change);
    if (id < 0) {
        PyErr_Clear();
        return;
    }
    if (PyDict_Watch(id, module_dict) < 0 || PyDict_Watch(id, builtins_dict) < 0) {
        PyErr_Clear();
        PyDict_Unwatch(id, module_dict);
        PyErr_Clear();
        PyDict_ClearWatcher(id);
        PyErr_Clear();
        return;
    }
    w.id = id;
    w.watched[0] = Ref::borrow(module_dict);
    w.watched[1] = Ref::borrow(builtins_dict);
    w.watching = true;
    namespace_changes.fetch_add(2, std::memory_order_relaxed);
}

void unwatch_namespaces(Watch &w) noexcept {
    w.watching = false;
    namespace_changes.fetch_add(2, std::memory_order_relaxed);
    if (w.id < 0) return;
    // Runs while a failed initialisation's error is pending: keep it.
    SavedError pending;
    for (const Ref &d : w.watched)
        if (d) PyDict_Unwatch(w.id, d.get());
    PyDict_ClearWatcher(w.id);
    PyErr_Clear();
    w.id = -1;
    // Released once unwatched; a dictionary's deallocation may run code.
    for (Ref &d : w.watched) d.reset();
    PyErr_Clear();
    pending.restore();
}

bool watch_dict(Watch &w, PyObject *dict) noexcept {
    if (w.id < 0 || w.watched[2]) return false;
    if (PyDict_Watch(w.id, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    w.watched[2] = Ref::borrow(dict);
    return true;
}

#else

void watch_namespaces(Watch &, PyObject *, PyObject *) noexcept {}
void unwatch_namespaces(Watch &) noexcept {}
bool watch_dict(Watch &, PyObject *) noexcept { return true; }

#endif

}  // namespace mc
