#include "net/tuq_qev_types.h"
