// The raw-SQL block: with connection.cursor() as cursor: execute, fetchone.
#pragma once

#include "common/host.h"

namespace mc {

// with connection.cursor() as cursor:
//     cursor.execute(statement, [request.id])
//     row = cursor.fetchone()
// Returns the row, or an empty Ref when the cursor's __exit__ swallowed an error.
Ref fetch_row(const Call &cx, Handle request, const Ref &statement);

// type(o).name for o, as the with statement looks up __enter__ and __exit__.
Method lookup_special(Handle o, const Name &name);

}  // namespace mc
