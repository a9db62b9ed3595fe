// RunClassRec: the name of a machine's run-class record and the run-class tree order.
#include "cm/limits/RunClassRec.h"

#include "cm/limits/ClassRec.h"
#include "util/CString.h"

const char* RunClassRec::className() const { return class_rec ? class_rec->name : ""; }

int runclass_name_compare(void* rec, void* name) {
    return strcmpx(static_cast<RunClassRec*>(rec)->className(), static_cast<const char*>(name));
}
