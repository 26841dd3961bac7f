// The one place that turns "no error set" into a loud failure.
#include "common/ref.h"

#include <cstdio>
#include <cstdlib>

namespace mc {

void raise_pending() {
    if (!PyErr_Occurred()) {
        std::fputs("models_control: a C API call failed without setting an error\n", stderr);
        std::abort();
    }
    throw PyErrorSet{};
}

}  // namespace mc
