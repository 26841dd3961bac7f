# cython: language_level=3
# Callgrind client requests, so that one run under valgrind can count the
# instructions of each measured loop on its own. Outside valgrind they do nothing.

cdef extern from *:
    """
    #include <valgrind/callgrind.h>
    static void cg_toggle(void) { CALLGRIND_TOGGLE_COLLECT; }
    static void cg_dump(const char *name) { CALLGRIND_DUMP_STATS_AT(name); }
    static int cg_running(void) { return RUNNING_ON_VALGRIND != 0; }
    """
    void cg_toggle()
    void cg_dump(const char *name)
    int cg_running()


def toggle():
    cg_toggle()


def dump(str name):
    data = name.encode()
    cg_dump(data)


def running():
    return cg_running() != 0
