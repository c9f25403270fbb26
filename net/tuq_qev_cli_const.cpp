/*
 * Pairs each radio-interface type name with a function that says whether the type can be used;
 * every type but UNKNOWN is enabled.
 */
#include "net/tuq_qev_cli_const.h"

namespace qev {

namespace {
// Chosen for UNKNOWN only, so that entry never counts as usable.
bool IfcTypeDisabled() { return false; }
bool IfcTypeEnabled() { return true; }
}  // namespace

const std::array<TRadioIfcTypeNameEnabledRec, 5> RadioIfcTypeNameEnabled = {{
    {RadioIfcTypeNames[rit_UNKNOWN], IfcTypeDisabled},
    {RadioIfcTypeNames[rit_COM], IfcTypeEnabled},
    {RadioIfcTypeNames[rit_VOX], IfcTypeEnabled},
    {RadioIfcTypeNames[rit_FILE], IfcTypeEnabled},
    {RadioIfcTypeNames[rit_CTRL], IfcTypeEnabled},
}};

}  // namespace qev
