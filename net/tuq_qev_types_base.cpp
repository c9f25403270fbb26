#include "net/tuq_qev_types_base.h"
