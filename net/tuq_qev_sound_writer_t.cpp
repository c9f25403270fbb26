#include "net/tuq_qev_sound_writer_t.h"
