// The windowed program's other windows and dialogs, as the main window uses
// them: the messages window, the administrative list windows, the about box
// and the option, account, temporary mute/block and move dialogs.
#pragma once

#include "gui/tuq_qev_accounts_forms.h"
#include "gui/tuq_qev_gui_audio.h"
#include "gui/tuq_qev_gui_inet.h"
#include "gui/tuq_qev_gui_lists.h"
#include "gui/tuq_qev_gui_messages.h"
#include "gui/tuq_qev_gui_options.h"
#include "gui/tuq_qev_gui_tempmute.h"
