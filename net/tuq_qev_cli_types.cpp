#include "net/tuq_qev_cli_types.h"
