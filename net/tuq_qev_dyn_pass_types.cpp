#include "net/tuq_qev_dyn_pass_types.h"
