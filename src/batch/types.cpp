// The batch's types, made per module object so that no interpreter shares one.
#include "batch/batch.h"

namespace mc {

void make_batch_types(State &s, PyObject *module) {
    s.batch_type = Ref::steal(PyType_FromModuleAndSpec(module, &batch_spec, nullptr));
    s.group_type = Ref::steal(PyType_FromSpec(&group_spec));
    s.figure_type = Ref::steal(PyType_FromSpec(&figure_spec));
    s.row_type = Ref::steal(PyType_FromSpec(&row_spec));
    s.model_type = Ref::steal(PyType_FromSpec(&model_spec));
    s.manager_type = Ref::steal(PyType_FromSpec(&manager_spec));
    s.table_type = Ref::steal(PyType_FromSpec(&table_spec));
    s.answer_type = Ref::steal(PyType_FromSpec(&answer_spec));
    s.conf_type = Ref::steal(PyType_FromSpec(&conf_spec));
    s.conf_call_type = Ref::steal(PyType_FromSpec(&conf_call_spec));
    s.bound_type = Ref::steal(PyType_FromSpec(&bound_spec));
    s.plain_sum_type = Ref::steal(PyType_FromSpec(&plain_sum_spec));
    s.row_type_ptr = as_type(s.row_type);
}

}  // namespace mc
