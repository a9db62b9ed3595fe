// The machines' reference lists.
#include "cm/base/RefList_impl.h"
#include "cm/machines/cmMachine.h"

template class RefList<cmMachine>;
