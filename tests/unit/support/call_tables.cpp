// Every test program starts with the tables of upward calls filled as the
// daemon fills them at start-up; a test replaces single entries to watch a
// lower folder on its own.
#include "runtime/startup.h"

__attribute__((constructor)) static void fill_call_tables_for_tests() { Fill_Call_Tables(); }
