#include "net/tuq_qev_checkmain_t.h"
